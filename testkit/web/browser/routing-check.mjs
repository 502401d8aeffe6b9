// Builds an auto-routing route in the administration's route form in Debian's
// Chromium, as an administrator does, and starts it from the route list.
//   node routing-check.mjs <base url> <admin> <password> <route name> <receiver AE> <sender AE>
// The route: receiver and incoming AE title chosen by their captions, "From Beginning"
// on, every weekday ticked, the text condition Modality = CT and the number-and-date
// conditions Number of Series Related Instances >= 1 and Study Date > 01-01-2000 (in
// the user's date format).
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report } from './session.mjs';

const [base, login, password, routeName, receiverAE, senderAE] = process.argv.slice(2);
const browser = await launchBrowser();

// The state image of the route's row in the list: its title.
async function routeState(page) {
  const row = page.locator('tr', { hasText: routeName });
  return (await row.count()) === 1 ? await row.locator('img[alt=status]').getAttribute('title') : `rows:${await row.count()}`;
}

try {
  const page = await (await browser.newContext()).newPage();
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'admin/routing', { waitUntil: 'load' });
  report('menu.add', await page.$$eval('a.dropdown-item[href="/admin/routing/add"]', (n) => n.length));
  await page.goto(base + 'admin/routing/add', { waitUntil: 'load' });
  report('form.title', (await page.textContent('form[name=adminform] h2')).trim());
  report('form.receivers', (await page.$$eval('select[name=receiver] option', (o) => o.map((n) => n.textContent))).join('|'));

  await page.fill('input[name=name]', routeName);
  await page.fill('input[name=desc]', 'built in the browser');
  await page.selectOption('select[name=receiver]', { label: receiverAE });
  await page.selectOption('select[name=frombegin]', 't');
  await page.selectOption('select[name=inaetitle]', { label: senderAE });
  for (let day = 1; day <= 7; ++day) await page.check(`input[name="weekdays.${day}"]`);
  await page.selectOption('select[name="df.0.tag"]', '00080060');
  await page.fill('input[name="df.0.val"]', 'CT');
  await page.selectOption('select[name="dfn.0.tag"]', '00201209');
  await page.fill('input[name="dfn.0.val"]', '1');
  await page.selectOption('select[name="dfn.0.co"]', '>=');
  await page.selectOption('select[name="dfn.1.tag"]', '00080020');
  await page.fill('input[name="dfn.1.val"]', '01-01-2000');
  await page.selectOption('select[name="dfn.1.co"]', '>');
  const [saved] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/admin/routing/insert')),
    page.click('form[name=adminform] [type=submit]'),
  ]);
  await page.waitForLoadState('load');
  report('save.answer', saved.status() + ' ' + (saved.headers()['location'] || ''));
  report('save.errors', (await page.$$eval('.alert-danger', (n) => n.map((e) => e.textContent.trim()))).join('|'));
  report('list.before', await routeState(page));

  const row = page.locator('tr', { hasText: routeName });
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), row.locator('a[href*="admin/routing/toggle"]').click()]);
  report('list.after', await routeState(page));
} finally {
  await browser.close();
}
