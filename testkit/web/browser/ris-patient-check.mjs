// Fills the RIS patient form in Debian's Chromium as a user does: logs in, adds a
// patient, adds the same name and birth date again (the duplicate warning), saves
// that form once more (the forced insert), then opens the first patient's edit form
// and saves it untouched. Reports what each page showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-patient-check.mjs <base url> <login> <password> <birth date as typed>
import { launchBrowser } from './session.mjs';

const [base, login, password, birthDate] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);

try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const failed = [];
  const dialogs = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await page.goto(base + 'login', { waitUntil: 'load' });
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  failed.length = 0;  // the landing page after the login is not the test's

  const save = async () => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form[name=risform] button[type=submit]')]);
  };
  const fillPatient = async () => {
    await page.goto(base + 'ris/rispat/add', { waitUntil: 'load' });
    await page.fill('[name="00100010.fn:1"]', 'Doe');
    await page.fill('[name="00100010.gn:1"]', 'Jane');
    await page.fill('[name="00100030"]', birthDate);
    await page.selectOption('select[name="00100040"]', 'F');
  };

  await page.goto(base + 'ris/rispat/add', { waitUntil: 'load' });
  report('add.title', (await page.textContent('form[name=risform] h2')) || '');
  await fillPatient();
  await save();
  const firstUrl = page.url();
  report('first.url', firstUrl.replace(base, '/'));
  report('first.body', (await page.textContent('body')).trim());

  await fillPatient();
  await save();
  report('warned.url', page.url().replace(base, '/'));
  report('warned.alert', ((await page.textContent('.alert-danger')) || '').trim());
  report('warned.link', await page.getAttribute('.alert-danger a', 'href'));
  report('warned.name', await page.inputValue('[name="00100010.fn:1"]'));
  report('warned.sex', await page.inputValue('select[name="00100040"]'));
  await save();
  report('forced.url', page.url().replace(base, '/'));


  const firstID = new URL(firstUrl).searchParams.get('SERVERPATID');
  await page.goto(base + 'ris/rispat/edit?SERVERPATID=' + encodeURIComponent(firstID), { waitUntil: 'load' });
  report('edit.title', (await page.textContent('form[name=risform] h2')) || '');
  report('edit.name', await page.inputValue('[name="00100010.fn:1"]') + '^' + await page.inputValue('[name="00100010.gn:1"]'));
  report('edit.sex', await page.inputValue('select[name="00100040"]'));
  await page.fill('[name="00100010.gn:1"]', 'Janet');
  await save();
  report('edited.url', page.url().replace(base, '/'));
  report('failedRequests', failed.join(','));
  report('dialogs', dialogs.join('|'));
} finally {
  await browser.close();
}
