// Walks the PACS pages in Debian's Chromium as a user does: logs in, accepts the
// terms, searches by name with a wildcard and by a date range, follows the links the
// result list, the sort form and the shortcut menu build, and reports what each page
// showed. A second user (with an access rule) logs in and reports the default list.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node pacs-check.mjs <base url> <login> <password> <ruled login> <ruled password> <range from> <range to>
import { launchBrowser } from './session.mjs';

const [base, login, password, ruledLogin, ruledPassword, from, to] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);

// What a result page shows: the status line, the patient names, the study and series counts.
async function results(page, prefix) {
  const status = ((await page.textContent('.searchstatus')) || '').trim();
  const names = await page.$$eval('.searchresults .level0', (els) =>
    els.map((e) => (e.childNodes[0] && e.childNodes[0].nodeType === 3 ? e.childNodes[0].textContent : '').replace(/\s*-\s*$/, '').trim()));
  report(prefix + '.status', status);
  report(prefix + '.patients', names.join('|'));
  report(prefix + '.studies', await page.locator('.searchresults .level1').count());
  report(prefix + '.series', await page.locator('.searchresults .level2').count());
  report(prefix + '.url', page.url().replace(base, '/'));
}

async function logIn(context, name, pw) {
  const page = await context.newPage();
  await page.goto(base + 'login', { waitUntil: 'load' });
  await page.fill('#loginname', name);
  await page.fill('#passwd', pw);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  return page;
}

async function submitSearch(page, values) {
  for (const [selector, value] of Object.entries(values)) await page.fill(selector, value);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form[method=get] button[type=submit]')]);
}

try {
  const context = await browser.newContext();
  const dialogs = [];
  const failed = [];
  context.on('page', (p) => {
    p.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
    p.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  });
  const page = await logIn(context, login, password);
  report('landing', page.url().replace(base, '/'));
  report('terms', (await page.locator('text=Do you accept these terms of usage?').count()) > 0);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href$="pacs/acceptterms"] button')]);
  await results(page, 'accepted');
  report('menu', (await page.locator('nav .nav-link').allTextContents()).map((t) => t.trim()).join('|'));

  await submitSearch(page, { '[name="00100010.fn:1"]': 'Do*', '[name="00080021"]': '' });
  report('tooShort', ((await page.textContent('.alert-danger')) || '').trim());
  await submitSearch(page, { '[name="00100010.fn:1"]': 'Doe*', '[name="00080021"]': '' });
  await results(page, 'name');

  await submitSearch(page, { '[name="00100010.fn:1"]': '', '[name="00080021"]': `${from}-${to}` });
  await results(page, 'range');
  report('range.scriptText', await page.locator('.level0', { hasText: '<script>alert(1)</script>' }).count());

  // The sort form submits itself when the key changes.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#orderby', 'studydateasc')]);
  await results(page, 'sorted');

  // All of the first patient.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('.level0 .links a:text-is("All")').first().click()]);
  await results(page, 'all');

  // The shortcut of today from the side menu; the form shows the expanded date.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('nav a.nav-link:text-is("Today")').click()]);
  await results(page, 'today');
  report('today.formDate', await page.inputValue('[name="00080021"]'));
  report('dialogs', dialogs.join(','));
  report('failedRequests', failed.join(','));

  const ruledContext = await browser.newContext();
  const ruled = await logIn(ruledContext, ruledLogin, ruledPassword);
  await Promise.all([ruled.waitForNavigation({ waitUntil: 'load' }), ruled.click('a[href$="pacs/acceptterms"] button')]);
  await results(ruled, 'ruled');
} finally {
  await browser.close();
}
