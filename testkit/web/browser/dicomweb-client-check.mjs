// Drives the server's DICOMweb service with npm's dicomweb-client, as a web page of
// the server would: after logging in through the form, a page of the server loads
// the client's UMD build (which the caller put below the data directory's web folder)
// and, with the session's cookie, searches the studies, retrieves the study's
// metadata and one frame. Output: one "key=value" line per finding; exit code 0
// when every step ran.
//   node dicomweb-client-check.mjs <base url> <login name> <password> <page path> <script path>
import { launchBrowser, loginThroughForm, watchFailedRequests } from './session.mjs';

const [base, login, password, pagePath, scriptPath] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  const failed = watchFailedRequests(page);
  await loginThroughForm(page, base, login, password);
  await page.goto(base + pagePath, { waitUntil: 'load' });
  await page.addScriptTag({ url: base + scriptPath });
  const found = await page.evaluate(async (root) => {
    const out = {};
    const value = (item, tag) => (item[tag] && item[tag].Value ? item[tag].Value[0] : undefined);
    try {
      const client = new window.DICOMwebClient.api.DICOMwebClient({ url: root });
      const studies = await client.searchForStudies({ queryParams: { PatientName: 'Doe*' } });
      out['studies.count'] = studies.length;
      const study = studies[0];
      const name = value(study, '00100010');
      out['studies.patientName'] = name ? name.Alphabetic : '';
      out['studies.series'] = value(study, '00201206');
      out['studies.instances'] = value(study, '00201208');
      const studyUid = value(study, '0020000D');
      const none = await client.searchForStudies({ queryParams: { PatientName: 'Nobody*' } });
      out['none.count'] = none.length;

      const metadata = await client.retrieveStudyMetadata({ studyInstanceUID: studyUid });
      out['metadata.count'] = metadata.length;
      const instance = metadata[0];
      out['metadata.rows'] = value(instance, '00280010');
      out['metadata.columns'] = value(instance, '00280011');
      out['metadata.bitsAllocated'] = value(instance, '00280100');
      // The pixel data comes as a bulk data address, never inline.
      out['metadata.pixelDataInline'] = !!(instance['7FE00010'] && instance['7FE00010'].InlineBinary);
      out['metadata.pixelDataBulk'] = !!(instance['7FE00010'] && instance['7FE00010'].BulkDataURI);

      const frames = await client.retrieveInstanceFrames({
        studyInstanceUID: studyUid,
        seriesInstanceUID: value(instance, '0020000E'),
        sopInstanceUID: value(instance, '00080018'),
        frameNumbers: [1],
      });
      out['frames.count'] = frames.length;
      out['frames.bytes'] = frames.length ? frames[0].byteLength : 0;
      if (frames.length) {
        // The first pixel, little endian as stored: the caller compares it with the file.
        const bytes = new Uint8Array(frames[0]);
        out['frames.firstPixel'] = bytes[0] | (bytes[1] << 8);
      }
    } catch (e) {
      out.error = String(e && (e.message || e.status || e));
    }
    return out;
  }, base + 'rest/json/pacs/rs');
  for (const [key, v] of Object.entries(found)) console.log(`${key}=${v}`);
  console.log(`failedRequests=${failed.join(',')}`);
} finally {
  await browser.close();
}
