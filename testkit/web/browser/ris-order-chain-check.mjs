// Works a patient's visit, service episode and imaging service request in Debian's
// Chromium as a user does: from the patient's page it opens each add form, saves it
// (back to the patient's page), opens the record's list, edits the record, asks for
// its delete and answers "Yes". Reports what each page showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-order-chain-check.mjs <base url> <login> <password> <server patient id> <date as typed>
//        <later date as typed>
import { launchBrowser, loginThroughForm, report, texts, watchFailedRequests } from './session.mjs';

const [base, login, password, patientID, date, laterDate] = process.argv.slice(2);
const browser = await launchBrowser();

try {
  const page = await (await browser.newContext()).newPage();
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await loginThroughForm(page, base, login, password);
  const failed = watchFailedRequests(page);
  const patientPage = base + 'ris/rispat/details?SERVERPATID=' + encodeURIComponent(patientID);
  const follow = async (selector) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  };
  const save = () => follow('form[name=risform] button[type=submit]');
  const where = () => page.url().replace(base, '/');

  // One record: add from the patient's page, list, edit, delete.
  const walk = async (key, segment, addSelector, fill, edit) => {
    await page.goto(patientPage, { waitUntil: 'load' });
    await follow(addSelector);
    report(key + '.addTitle', await texts(page, 'form[name=risform] h2'));
    await fill();
    await save();
    report(key + '.saved', where());
    await page.goto(base + 'ris/' + segment + '/details?SERVERPATID=' + encodeURIComponent(patientID),
      { waitUntil: 'load' });
    report(key + '.list', await texts(page, '.detaillistblock .level0 > a'));
    await follow('.detaillistblock .level0 .links a:text-is("Edit")');
    report(key + '.editTitle', await texts(page, 'form[name=risform] h2'));
    await edit();
    await save();
    report(key + '.updated', where());
    report(key + '.edited', await texts(page, '.detaillistblock .level0 > a, .detaillistblock .description'));
    await follow('.detaillistblock .level0 .links a:text-is("Delete")');
    report(key + '.question', await texts(page, '.content p'));
    await follow('a button.btn-danger');
    report(key + '.deleted', where());
    report(key + '.left', await page.$$eval('.detaillistblock', (n) => n.length));
  };

  await walk('visit', 'visit', 'a[href^="/ris/visit/add"]', async () => {
    await page.fill('[name="00380020"]', date);
    await page.fill('[name="00380021"]', '10:15');
    await page.fill('[name="00081080"]', 'Fracture');
  }, async () => {
    report('visit.editValue', await page.inputValue('[name="00081080"]'));
    await page.fill('[name="00081080"]', 'Fracture healed');
  });

  await walk('episode', 'servepis', 'a[href^="/ris/servepis/add"]', async () => {
    await page.fill('[name="00380062"]', 'Knee');
  }, async () => {
    report('episode.editValue', await page.inputValue('[name="00380062"]'));
    await page.fill('[name="00380062"]', 'Left knee');
  });

  await walk('request', 'imgserreq', 'a[href^="/ris/imgserreq/add"]', async () => {
    report('request.issueDate', await page.inputValue('[name="00402004"]'));
    await page.fill('[name="00402004"]', date);
    await page.fill('[name="00402400"]', 'Urgent');
  }, async () => {
    report('request.editValue', await page.inputValue('[name="00402400"]'));
    await page.fill('[name="00402004"]', laterDate);
  });

  report('dialogs', dialogs.join('|'));
  report('failedRequests', failed.join('|'));
} finally {
  await browser.close();
}
