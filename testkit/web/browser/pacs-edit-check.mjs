// Edits a stored study and its patient in Debian's Chromium as a user does: logs in,
// opens the study form, types a new study date, saves, answers the confirmation with
// "Yes"; then opens the patient form, types a new family name, saves and confirms.
// Reports what each page showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node pacs-edit-check.mjs <base url> <login> <password> <study uid> <new date as typed>
//                            <server patient id> <new family name>
import { launchBrowser } from './session.mjs';

const [base, login, password, studyUID, newDate, patientID, newFamily] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const path = (url) => decodeURIComponent(url.replace(base, '/'));

try {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(base + 'login', { waitUntil: 'load' });
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);

  const submit = async (selector) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  };

  // The study: form, confirmation, the edit.
  await page.goto(base + 'pacs/showeditstudy?studuid=' + encodeURIComponent(studyUID), { waitUntil: 'load' });
  report('study.title', (await page.textContent('form[name=risform] h2')) || '');
  report('study.olddate', await page.inputValue('[name="00080020"]'));
  await page.fill('[name="00080020"]', newDate);
  await submit('form[name=risform] button[type=submit]');
  report('study.question', ((await page.textContent('.alert p')) || '').trim());
  await submit('a[href*="realeditstudy"]');
  report('study.done', path(page.url()));

  // The patient: form, confirmation with the typed name, the save.
  await page.goto(base + 'pacs/pacspat/edit?SERVERPATID=' + encodeURIComponent(patientID) + '&backurl=' +
                  encodeURIComponent('00100010=Comp*'), { waitUntil: 'load' });
  report('patient.title', (await page.textContent('form[name=risform] h2')) || '');
  report('patient.oldname', await page.inputValue('[name="00100010.fn:1"]'));
  await page.fill('[name="00100010.fn:1"]', newFamily);
  await submit('form[name=risform] button[type=submit]');
  report('patient.question', ((await page.textContent('.htmlformdescrow')) || '').trim());
  await submit('form[name=risform] button[type=submit]:not([formaction])');
  report('patient.done', path(page.url()));
} catch (e) {
  report('error', e.message);
  process.exitCode = 1;
} finally {
  await browser.close();
}
