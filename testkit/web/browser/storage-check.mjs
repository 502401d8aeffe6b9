// Starts the storage integrity check in Debian's Chromium as an administrator does:
// from the storage manager through its "Integrity Check" link and the start link,
// then reloads the page (instead of waiting out its 5-second refresh) until the check
// has finished, downloads the log through its link and terminates the check.
//   node storage-check.mjs <base url> <login> <password> <log file>
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report, texts } from './session.mjs';

const [base, login, password, logFile] = process.argv.slice(2);
const browser = await launchBrowser();

try {
  const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'admin/tools', { waitUntil: 'load' });
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href="/admin/tools/storage"]')]);
  report('manager.title', await texts(page, 'h2'));
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('a[href="/admin/tools/storage/integritycheck"]'),
  ]);
  report('check.heading', await texts(page, '.adminwelcome h1'));
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('a[href="/admin/tools/storage/integritycheck?a=start"]'),
  ]);
  report('check.start', await texts(page, '.alert-info b'));
  report('check.refresh', await page.$$eval('meta[http-equiv="refresh" i]', (m) => m.map((n) => n.content).join('|')));
  const until = Date.now() + 120000;
  while (Date.now() < until && !(await page.content()).includes('Check has finished.')) {
    await page.waitForTimeout(200);
    await page.goto(base + 'admin/tools/storage/integritycheck', { waitUntil: 'load' });
  }
  report('check.state', await texts(page, '.alert-info b'));
  report('check.counts', (await texts(page, '.alert-info')).replace(/^.*?finished\. /, ''));
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.click('a[href="/admin/tools/storage/integritycheckdownload"]'),
  ]);
  report('download.name', download.suggestedFilename());
  await download.saveAs(logFile);
  await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('a[href="/admin/tools/storage/integritycheck?a=terminate"]'),
  ]);
  report('terminated.links', await page.$$eval('a[href="/admin/tools/storage/integritycheck?a=start"]', (n) => n.length));
} finally {
  await browser.close();
}
