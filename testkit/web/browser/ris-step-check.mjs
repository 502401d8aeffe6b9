// Enters a scheduled procedure step in Debian's Chromium as a user does: opens the
// add form of the step page, chooses a station AE title (the page's script fills
// station name and modality), chooses the empty title (the script empties them),
// chooses the title again, types the rest and saves. Reports what the fields held.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-step-check.mjs <base url> <login> <password> <add path> <AE title> <start date as typed>
import { launchBrowser, loginThroughForm, watchFailedRequests } from './session.mjs';

const [base, login, password, addPath, aeTitle, startDate] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);

try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const failed = watchFailedRequests(page);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await loginThroughForm(page, base, login, password);
  failed.length = 0;  // the landing page after the login is not the test's

  await page.goto(base + addPath, { waitUntil: 'load' });
  report('add.title', (await page.textContent('form[name=risform] h2')) || '');
  const station = 'select[name="00400100_00400001"]';
  const stationName = '[id="00400100_00400010"]';
  const modality = '[id="00400100_00080060"]';
  await page.selectOption(station, aeTitle);
  report('chosen.name', await page.inputValue(stationName));
  report('chosen.modality', await page.inputValue(modality));
  await page.selectOption(station, '');
  report('cleared.name', await page.inputValue(stationName));
  report('cleared.modality', await page.inputValue(modality));
  await page.selectOption(station, aeTitle);
  await page.fill('[name="00400100_00400002"]', startDate);
  await page.fill('[name="00400100_00400003"]', '10:00');
  await page.fill('[name="00400100_00400006"]', 'Who^Doctor');
  await page.fill('[name="00400100_00400007"]', 'Browser step');
  // The form's own requests; the page the save lands on is not the test's.
  report('failedRequests', failed.join(','));
  const [landed] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
                                      page.click('form[name=risform] button[type=submit]')]);
  report('saved.url', page.url().replace(base, '/'));
  report('saved.status', landed ? landed.status() : 'none');
  report('pageErrors', errors.join('|'));
} finally {
  await browser.close();
}
