// Keeps a patient's appointments in Debian's Chromium as a user does: logs in, opens
// the add form from the patient's appointment list, saves an appointment, opens its
// edit form from the list and saves a changed description. Reports what each page
// showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-appointment-check.mjs <base url> <login> <password> <Patient ID> <SERVERPATID> <start date as typed>
import { launchBrowser, loginThroughForm, watchFailedRequests } from './session.mjs';

const [base, login, password, patientID, serverPatID, startDate] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);

try {
  const page = await (await browser.newContext()).newPage();
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await loginThroughForm(page, base, login, password);
  const failed = watchFailedRequests(page);
  const save = async () => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form[name=risform] button[type=submit]')]);
  };
  const listUrl = base + 'ris/physappo/details?00100020=' + encodeURIComponent(patientID) + '&SERVERPATID=' +
      encodeURIComponent(serverPatID);

  await page.goto(listUrl, { waitUntil: 'load' });
  report('list.heading', ((await page.textContent('h2')) || '').trim());
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('a[href^="add?"]')]);
  report('add.title', (await page.textContent('form[name=risform] h2')) || '');
  report('add.start', await page.inputValue('[name="appointstartdate"]'));
  await page.fill('[name="appointstartdate"]', startDate);
  await page.fill('[name="appointstarttime"]', '14:45');
  await page.fill('[name="appointdescription"]', 'Follow-up <visit>');
  await save();
  report('added.url', page.url().replace(base, '/'));
  report('added.description', ((await page.textContent('.detaillistblock .description')) || '').trim());

  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('.detaillistblock .links a')]);
  report('edit.title', (await page.textContent('form[name=risform] h2')) || '');
  report('edit.description', await page.inputValue('[name="appointdescription"]'));
  report('edit.time', await page.inputValue('[name="appointstarttime"]'));
  await page.fill('[name="appointdescription"]', 'Follow-up moved');
  await save();
  report('edited.url', page.url().replace(base, '/'));
  report('edited.description', ((await page.textContent('.detaillistblock .description')) || '').trim());
  report('failedRequests', failed.join(','));
  report('dialogs', dialogs.join('|'));
} finally {
  await browser.close();
}
