// Walks the RIS pages in Debian's Chromium as a user does: logs in, opens the RIS
// overview from the main menu, an unknown RIS function, searches a patient by name
// through the overview's search form and follows the result to the detail page.
// Reports what each page showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-pages-check.mjs <base url> <login> <password> <family name to search>
import { launchBrowser, loginThroughForm, watchFailedRequests } from './session.mjs';

const [base, login, password, family] = process.argv.slice(2);
const browser = await launchBrowser();
const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const texts = async (page, selector) =>
  (await page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim()))).join('|');

try {
  const page = await (await browser.newContext()).newPage();
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await loginThroughForm(page, base, login, password);
  const failed = watchFailedRequests(page);

  // The overview through the main menu entry "RIS".
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a.nav-link[href="/ris"]')]);
  report('overview.url', page.url().replace(base, '/'));
  report('overview.heading', await texts(page, 'h2'));
  report('overview.total', (await page.textContent('.containeritem .header')).replace(/\s+/g, ' ').trim());
  report('overview.steps', await texts(page, '.contentitem strong a[href*="schproste"]'));
  report('overview.icons', (await page.$$eval('.contentitem img', (n) => n.map((i) => i.title + ':' +
    (i.complete && i.naturalWidth > 0)))).join('|'));
  report('overview.patients', await texts(page, '.contentitem a[href*="rispat/details"]'));
  report('overview.home', await page.getAttribute('a[href="/ris"][title=""]', 'class'));

  const other = await page.goto(base + 'ris/other', { waitUntil: 'load' });
  report('other.status', other.status());
  report('other.text', (await page.textContent('body')).trim());
  failed.length = 0;  // the refused function's 404 is the test's own

  // The search form of the overview.
  await page.goto(base + 'ris/main', { waitUntil: 'load' });
  await page.fill('[name="00100010.fn:1"]', family);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form button[type=submit]')]);
  report('search.url', page.url().replace(base, '/').replace(/\?.*/, ''));
  report('search.status', await texts(page, '.searchstatus'));
  report('search.names', await texts(page, '.detaillistblock .level0 > a'));

  // The first result's details.
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('.detaillistblock .level0 > a')]);
  report('details.heading', await texts(page, '.rispat h2'));
  report('details.markupElements', await page.$$eval('.rispat h2 *, .searchresults *', (n) => n.length));
  report('details.boxes', await texts(page, '.containeritem .header h3'));
  report('details.steps', await page.$$eval('.rispat .col-md-12 .contentitem', (n) => n.length));
  report('details.stepLinks', (await page.$$eval('.rispat .col-md-12 .contentitem strong a',
    (n) => n.map((a) => a.getAttribute('href').replace(/\?.*00400009=([^&]*).*/, ' $1')))).join('|'));
  report('dialogs', dialogs.join('|'));
  report('failedRequests', failed.join('|'));
} finally {
  await browser.close();
}
