// The patient portal's upload in Debian's Chromium as a patient uses it: logs in
// through the form with the mailed access data, opens the upload page, chooses files
// in the file input of the upload widget and waits for the per-file answers.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node upload-check.mjs <base url> <login> <password> <file>...
import { launchBrowser, loginThroughForm, watchFailedRequests } from './session.mjs';

const [base, login, password, ...files] = process.argv.slice(2);
const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const browser = await launchBrowser();

try {
  const page = await browser.newPage();
  const failed = watchFailedRequests(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await loginThroughForm(page, base, login, password);
  report('landing', new URL(page.url()).pathname);
  await page.goto(base + 'patientaccess/patientupload', { waitUntil: 'load' });
  report('widget', await page.evaluate(() => typeof window.jQuery.fn.fileupload));
  await page.setInputFiles('#fileupload', files);
  await page.waitForFunction((n) => document.querySelectorAll('#files p').length >= n, files.length,
                             { timeout: 60000 });
  report('files', (await page.locator('#files p').allTextContents()).join('|'));
  report('progress', await page.evaluate(() => document.querySelector('#progress .progress-bar').style.width));
  await page.goto(base + 'patientaccess', { waitUntil: 'load' });
  report('studies', await page.locator('.level1').count());
  report('failed', failed.join(' '));
  report('errors', errors.join(' '));
} catch (e) {
  report('exception', e.message);
  process.exitCode = 1;
} finally {
  await browser.close();
}
