// Walks the hosted OHIF viewer in Debian's Chromium after logging in through the
// form: the study list (which OHIF fills through DICOMweb) must show the patient, and
// the viewer route for the study must draw an image. Output: one "key=value" line per
// finding; exit code 0 when every step ran.
//   node ohif-check.mjs <base url> <login name> <password> <patient text> <study uid> <screenshot folder>
import { launchBrowser, loginThroughForm, waitUntil, watchFailedRequests, watchOpenRequests } from './session.mjs';

const [base, login, password, patientText, studyUid, shots] = process.argv.slice(2);
const browser = await launchBrowser({ webgl: true });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const failed = watchFailedRequests(page);
  const requests = watchOpenRequests(page);
  // DICOMweb answers that succeeded, by kind (the last path word: studies, series,
  // metadata, frames...).
  const answered = {};
  page.on('response', (r) => {
    const m = /\/rs\/(?:.*\/)?([a-z]+)(\/[0-9,]+)?(\?|$)/.exec(r.url());
    if (m && r.status() < 300) answered[m[1]] = (answered[m[1]] || 0) + 1;
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e.message).split('\n')[0]));
  await loginThroughForm(page, base, login, password);

  // Waits for an expression in the page and for a DICOMweb answer of each of kinds,
  // then for every request made up to then to end; reports whether the page came
  // ready and what failed up to then, and keeps a screenshot of the moment.
  async function step(name, kinds, ready, arg) {
    let isReady = false;
    try {
      await page.waitForFunction(ready, arg, { timeout: 90000 });
      isReady = await waitUntil(() => kinds.every((k) => answered[k]), 90000);
      if (!isReady) console.log(`${name}.readyError=no DICOMweb answer of each of ${kinds}`);
    } catch (e) {
      console.log(`${name}.readyError=${String(e.message).split('\n')[0]}`);
    }
    await requests.settled();
    await page.screenshot({ path: `${shots}/${name}.png` });
    console.log(`${name}.ready=${isReady}`);
    console.log(`${name}.url=${new URL(page.url()).pathname}`);
    console.log(`${name}.failedRequests=${failed.splice(0).join(',')}`);
    console.log(`${name}.answered=${Object.keys(answered).sort().map((k) => k + ':' + answered[k]).join(',')}`);
    for (const k of Object.keys(answered)) delete answered[k];
  }

  // OHIF's bundle is large: on a machine busy with other tests its load takes as
  // long as session.mjs allows a page load there.
  await page.goto(base + 'pacs/viewer', { waitUntil: 'load' });
  await step('list', ['studies'], (text) => document.body && document.body.innerText.includes(text), patientText);
  const rowText = await page.evaluate(() => document.body.innerText);
  console.log(`list.hasStudyDate=${/2025/.test(rowText)}`);

  await page.goto(base + 'pacs/viewer/viewer?StudyInstanceUIDs=' + encodeURIComponent(studyUid), { waitUntil: 'load' });
  // The viewport's canvas exists once the display set is laid out; the frame
  // request shows the image itself came.
  await step('viewer', ['series', 'metadata', 'frames'], () => {
    const canvas = document.querySelector('.cornerstone-canvas, canvas');
    return !!canvas && canvas.width > 0 && canvas.height > 0;
  });
  console.log(`pageErrors=${errors.join(' | ')}`);
} finally {
  await browser.close();
}
