// Opens the viewer page in Debian's Chromium after logging in through the form and
// reports what loaded. Output: one "key=value" line per finding; exit code 0 when
// every step ran.
//   node viewer-check.mjs <base url> <login name> <password> <path> <ready expression> [<name>=<expression> ...]
// <ready expression> is evaluated in the page until it is true (e.g. that the OHIF
// application mounted). Each further <name>=<expression> is evaluated in the page
// once it is ready and reported as name=value, line breaks written as "|".
import { launchBrowser, loginThroughForm, watchFailedRequests, watchOpenRequests } from './session.mjs';

const [base, login, password, path, ready, ...reports] = process.argv.slice(2);
const browser = await launchBrowser({ webgl: true });
try {
  const page = await browser.newPage({ viewport: { width: 1024, height: 768 } });
  const failed = watchFailedRequests(page);
  const requests = watchOpenRequests(page);
  await loginThroughForm(page, base, login, password);
  // The page's load (the viewer's bundle is many megabytes) waits as long as session.mjs
  // allows a page load on a loaded machine.
  await page.goto(base + path, { waitUntil: 'load' });
  let isReady = false;
  try {
    await page.waitForFunction(ready, null, { timeout: 90000 });
    isReady = true;
  } catch (e) {
    console.log(`readyError=${String(e.message).split('\n')[0]}`);
  }
  // Every request the page made up to now has ended, for the check of failed ones.
  await requests.settled();
  console.log(`ready=${isReady}`);
  console.log(`url=${new URL(page.url()).pathname}`);
  console.log(`title=${await page.title()}`);
  console.log(`failedRequests=${failed.join(',')}`);
  for (const report of reports) {
    const eq = report.indexOf('=');
    const value = await page.evaluate(report.substring(eq + 1));
    console.log(`${report.substring(0, eq)}=${String(value).replace(/\r?\n/g, '|')}`);
  }
} finally {
  await browser.close();
}
