// The data-cleaning tools below admin/tools in Debian's Chromium, as an administrator
// uses them.
//   node cleanup-check.mjs fix <base url> <login> <password> <patient id>
//     searches the id on the fix page, confirms and follows the job to its end;
//   node cleanup-check.mjs merge <base url> <login> <password>
//     lists the duplicates, starts the merger from its link and follows it;
//   node cleanup-check.mjs remove <base url> <login> <password> <date> <age>
//     fills the removal form, confirms and follows the job.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report, texts } from './session.mjs';

const [mode, base, login, password, ...rest] = process.argv.slice(2);
const browser = await launchBrowser();

// Reloads the page until its progress box's message starts with one of the endings;
// the messages seen on the way, joined by "|".
async function follow(page, endings) {
  const seen = [];
  for (let i = 0; i < 300; ++i) {
    const lines = (await texts(page, '.alert-info p')).split('|');
    const message = (lines.find((l) => l.startsWith('Message: ')) || '').slice('Message: '.length);
    if (message && seen[seen.length - 1] !== message) seen.push(message);
    if (endings.some((e) => message.startsWith(e))) return seen.join('|');
    await page.waitForTimeout(100);
    await page.reload({ waitUntil: 'load' });
  }
  return seen.join('|') + '|(no end)';
}

const click = (page, selector) =>
  Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);

try {
  const page = await (await browser.newContext()).newPage();
  await loginThroughForm(page, base, login, password);
  if (mode === 'fix') {
    const [patientID] = rest;
    await page.goto(base + 'admin/tools/fixabnormalpatid', { waitUntil: 'load' });
    report('fix.heading', await texts(page, 'h2'));
    await page.fill('input[name="00100020"]', patientID);
    await click(page, 'form [type=submit]');
    report('fix.question', await texts(page, '.alert-info p'));
    await click(page, 'a:has(button.btn-danger)');
    report('fix.url', page.url());
    report('fix.messages', await follow(page, ['Handled 2 of 2', 'An Exception', 'Failed']));
    report('fix.box', await texts(page, '.alert-info p b'));
  } else if (mode === 'merge') {
    await page.goto(base + 'admin/tools/mergedublicatedpatients', { waitUntil: 'load' });
    report('merge.heading', await texts(page, '.adminwelcome h1'));
    await click(page, 'a[href$="showalldubicates"]');
    report('merge.groups', await texts(page, 'table td'));
    await page.goto(base + 'admin/tools/mergedublicatedpatients', { waitUntil: 'load' });
    await click(page, 'a[href$="?a=start"]');
    report('merge.start', await texts(page, '.alert-info p b'));
    // Followed on the page itself: a reload of the start link would start again once the job left.
    await page.goto(base + 'admin/tools/mergedublicatedpatients', { waitUntil: 'load' });
    report('merge.messages', await follow(page, ['Finished', 'Exception']));
  } else {
    const [date, age] = rest;
    await page.goto(base + 'admin/tools/olddataremover', { waitUntil: 'load' });
    report('remove.heading', await texts(page, '.adminwelcome h1'));
    await page.fill('input[name="rod_date"]', date);
    await page.fill('input[name="rod_patbirthdate"]', age);
    await click(page, 'form [type=submit]');
    report('remove.question', await texts(page, '.alert-info p'));
    await click(page, 'a:has(button.btn-danger)');
    report('remove.start', await texts(page, '.alert-info b'));
    await page.goto(base + 'admin/tools/olddataremover', { waitUntil: 'load' });
    report('remove.messages', await follow(page, ['Finished', 'Exception']));
  }
} finally {
  await browser.close();
}
