// Walks the administration pages in Debian's Chromium as an administrator does.
//   node admin-check.mjs look <base url> <admin> <password> <user> <password> <backup file to write>
//     opens the welcome page from the main menu, the status page and the update page,
//     downloads the backup through its link, and lets a user without the right try /admin;
//   node admin-check.mjs restore <base url> <admin> <password> <backup file> <package file>
//     uploads the package and then the backup through the forms of the update page.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm } from './session.mjs';

const [mode, base, login, password, ...rest] = process.argv.slice(2);
const browser = await launchBrowser();
const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const texts = async (page, selector) =>
  (await page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()))).join('|');

// Posts the form whose action is given with the file chosen; the redirect it answers.
async function upload(page, action, file) {
  await page.setInputFiles(`form[action="${action}"] input[type=file]`, file);
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/admin/' + action)),
    page.click(`form[action="${action}"] [type=submit]`),
  ]);
  return response.status() + ' ' + (response.headers()['location'] || '');
}

try {
  const page = await (await browser.newContext({ acceptDownloads: true })).newPage();
  await loginThroughForm(page, base, login, password);
  if (mode === 'look') {
    const [userLogin, userPassword, backupFile] = rest;
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a.nav-link[href="/admin"]')]);
    report('welcome.heading', await texts(page, '.adminwelcome h1'));
    report('welcome.boxes', await texts(page, '.containeritem .header h3'));
    await page.goto(base + 'admin/info', { waitUntil: 'load' });
    report('info.boxes', await texts(page, '.containeritem .header h3'));
    report('info.bars', await page.$$eval('.progress .progress-bar', (n) => n.length));
    await page.goto(base + 'admin/update', { waitUntil: 'load' });
    report('update.boxes', await texts(page, '.containeritem .header h3'));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('a[href="/admin/downloadbackup"]')]);
    report('backup.name', download.suggestedFilename());
    await download.saveAs(backupFile);
    const other = await (await browser.newContext()).newPage();
    await loginThroughForm(other, base, userLogin, userPassword);
    report('user.adminEntry', await other.$$eval('a.nav-link[href="/admin"]', (n) => n.length));
    const refused = await other.goto(base + 'admin', { waitUntil: 'load' });
    report('user.status', refused.status());
    report('user.text', (await other.textContent('body')).trim());
  } else {
    const [backupFile, packageFile] = rest;
    await page.goto(base + 'admin/update', { waitUntil: 'load' });
    report('package.answer', await upload(page, 'uploadupdate', packageFile));
    await page.goto(base + 'admin/update', { waitUntil: 'load' });
    // The restore restarts the server; its answer is the redirect.
    report('restore.answer', await upload(page, 'uploadconfig', backupFile));
  }
} finally {
  await browser.close();
}
