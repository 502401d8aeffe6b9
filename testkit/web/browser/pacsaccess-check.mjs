// An administrator gives a role a PACS access rule in Debian's Chromium while a
// reader of that role is logged in, and the reader's next page shows what the rule
// lets through.
//   node pacsaccess-check.mjs <base url> <admin> <password> <reader> <password> <role id>
//                             <rule name> <rule> <broken rule>
// Steps: the reader opens the PACS page; the administrator tries to add the rule with
// the broken text (refused), adds it with the good text, and in the role's form takes
// away "pacs_fullread" and ticks the rule; the reader reloads the PACS page; the
// administrator then tries to change the rule to the broken text (refused again).
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report, watchFailedRequests } from './session.mjs';

const [base, admin, adminPassword, reader, readerPassword, roleID, ruleName, rule, broken] = process.argv.slice(2);
const browser = await launchBrowser();
const path = (page) => page.url().replace(base, '/');
const alertText = async (page) =>
  (await page.$$eval('.alert-danger', (nodes) => nodes.map((n) => n.textContent.trim()))).join('|');

// The patients a PACS result page lists, as their names are shown.
async function patients(page, prefix) {
  report(prefix + '.url', path(page));
  report(prefix + '.status', ((await page.textContent('.searchstatus').catch(() => '')) || '').trim());
  const names = await page.$$eval('.searchresults .level0', (els) =>
    els.map((e) => (e.childNodes[0] && e.childNodes[0].nodeType === 3 ? e.childNodes[0].textContent : '')
      .replace(/\s*-\s*$/, '').trim()));
  report(prefix + '.patients', names.sort().join('|'));
}

async function submit(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
}

const pages = [];
try {
  const readerPage = await (await browser.newContext()).newPage();
  pages.push(readerPage);
  const readerFailed = watchFailedRequests(readerPage);
  await loginThroughForm(readerPage, base, reader, readerPassword);
  await readerPage.goto(base + 'pacs', { waitUntil: 'load' });
  await patients(readerPage, 'before');

  const adminPage = await (await browser.newContext()).newPage();
  pages.push(adminPage);
  await loginThroughForm(adminPage, base, admin, adminPassword);
  await adminPage.goto(base + 'admin/pacsaccess/add', { waitUntil: 'load' });
  await adminPage.fill('[name="name"]', ruleName);
  await adminPage.fill('[name="rule"]', broken);
  await submit(adminPage);
  report('broken.url', path(adminPage));
  report('broken.alert', await alertText(adminPage));
  // The refused form keeps what was typed.
  report('broken.kept', await adminPage.inputValue('[name="rule"]'));
  await adminPage.fill('[name="rule"]', rule);
  await submit(adminPage);
  report('saved.url', path(adminPage));
  report('saved.alert', await alertText(adminPage));
  report('saved.listed', await adminPage.locator('td', { hasText: ruleName }).count());

  await adminPage.goto(base + 'admin/roles/edit?id=' + encodeURIComponent(roleID), { waitUntil: 'load' });
  await adminPage.uncheck('input[name="pacs_fullread"]');
  await adminPage.check(`input[name="par.${ruleName}"]`);
  await submit(adminPage);
  report('role.url', path(adminPage));
  report('role.alert', await alertText(adminPage));

  // The reader's first request after the save.
  await readerPage.reload({ waitUntil: 'load' });
  await patients(readerPage, 'after');
  report('after.failedRequests', readerFailed.join(','));

  // A broken text for the saved rule is refused as well.
  await adminPage.goto(base + 'admin/pacsaccess', { waitUntil: 'load' });
  await Promise.all([
    adminPage.waitForNavigation({ waitUntil: 'load' }),
    adminPage.locator('tr', { hasText: ruleName }).locator('a[href*="pacsaccess/edit"]').first().click(),
  ]);
  report('edit.rule', await adminPage.inputValue('[name="rule"]'));
  await adminPage.fill('[name="rule"]', broken);
  await submit(adminPage);
  report('edit.url', path(adminPage));
  report('edit.alert', await alertText(adminPage));
} catch (e) {
  // Where it stopped, for the test's message.
  for (const page of pages) report('stopped.' + path(page), (await page.textContent('body').catch(() => '')).trim());
  throw e;
} finally {
  await browser.close();
}
