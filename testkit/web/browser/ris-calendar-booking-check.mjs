// Books three worklist entries from free slots of the worklist calendar in Debian's
// Chromium as a user does: clicks the free slot, finds the patient, picks it, picks
// the kind of entry (a complete entry, then a procedure and step under the request
// it made, then a step under its procedure), chooses the station, types the
// descriptions and saves. Then a reader's view of the same calendar. Reports what
// each page showed.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node ris-calendar-booking-check.mjs <base url> <login> <password> <calendar path> <family name>
//        <station AE title> <reader login> <reader password>
import { launchBrowser, loginThroughForm, report, texts, watchFailedRequests } from './session.mjs';

const [base, login, password, calendarPath, familyName, station, readerLogin, readerPassword] =
  process.argv.slice(2);
const browser = await launchBrowser();

try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await loginThroughForm(page, base, login, password);
  const failed = watchFailedRequests(page);
  const where = () => page.url().replace(base, '/');
  const follow = async (selector) => {
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
  };

  // From the calendar's free slot at minute to the type choice of the patient.
  const toTypeChoice = async (key, minute) => {
    await page.goto(base + calendarPath, { waitUntil: 'load' });
    // The slot's link wraps the slot's box (the link itself has no box of its own).
    await follow(`a[href^="addappointment?"][href*="time=${minute}&"] > div`);
    report(key + '.search', where().split('?')[0]);
    await page.fill('[name="00100010.fn:1"]', familyName);
    await follow('form:has([name="00100010.fn:1"]) button[type=submit]');
    await follow('.detaillistblock a[href^="addappointselecttype?"]');
    report(key + '.choice', await texts(page, 'h2'));
  };
  // Fills what the slot did not, saves, and reports where the save led.
  const fillAndSave = async (key, fields) => {
    report(key + '.title', await texts(page, 'form[name=risform] h2'));
    report(key + '.start', await page.inputValue('[name="00400100_00400002"]') + ' ' +
      await page.inputValue('[name="00400100_00400003"]'));
    report(key + '.end', await page.inputValue('[name="00400100_00400004"]') + ' ' +
      await page.inputValue('[name="00400100_00400005"]'));
    await page.selectOption('select[name="00400100_00400001"]', station);
    report(key + '.stationName', await page.inputValue('[id="00400100_00400010"]'));
    report(key + '.modality', await page.inputValue('[id="00400100_00080060"]'));
    await page.fill('[name="00400100_00400006"]', 'Who^Doctor');
    for (const [name, value] of Object.entries(fields)) await page.fill(`[name="${name}"]`, value);
    await follow('form[name=risform] button[type=submit]');
    report(key + '.saved', where());
    report(key + '.calendar', await texts(page, '.longappoint, .shortappoint'));
  };

  await toTypeChoice('complete', 630);
  await follow('a[href^="addappointaddfullmwl?"]');
  report('complete.issueDate', await page.inputValue('[name="00402004"]'));
  await fillAndSave('complete', { '00321060': 'Knee MRI', '00400100_00400007': 'Complete booking' });

  await toTypeChoice('procedure', 660);
  report('procedure.requests', await page.$$eval('a[href^="addappointaddrpandsps?"]', (n) => n.length));
  await follow('a[href^="addappointaddrpandsps?"]');
  await fillAndSave('procedure', { '00321060': 'Hand MRI', '00400100_00400007': 'Procedure booking' });

  await toTypeChoice('step', 690);
  report('step.procedures', await page.$$eval('a[href^="addappointaddsps?"]', (n) => n.length));
  await follow('a[href^="addappointaddsps?"]');
  await fillAndSave('step', { '00400100_00400007': 'Step booking' });

  report('pageErrors', errors.join('|'));
  report('failedRequests', failed.join('|'));

  // The reader sees the appointments, no slot or appointment links, and cannot book.
  const reader = await (await browser.newContext()).newPage();
  await loginThroughForm(reader, base, readerLogin, readerPassword);
  await reader.goto(base + calendarPath, { waitUntil: 'load' });
  report('reader.appointments', await reader.$$eval('.longappoint, .shortappoint', (n) => n.length));
  report('reader.slotLinks', await reader.$$eval('a[href^="addappointment?"][href*="time="]', (n) => n.length));
  report('reader.appointmentLinks', await reader.$$eval('a[href*="schproste/edit"]', (n) => n.length));
  const refused = await reader.goto(base + 'ris/mwlcal/addappointaddfullmwl?SERVERPATID=1&date=1', { waitUntil: 'load' });
  report('reader.formStatus', refused ? refused.status() : 'none');
} finally {
  await browser.close();
}
