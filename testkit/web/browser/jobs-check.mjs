// Walks the PACS job pages in Debian's Chromium as a user does: adds the first study
// of the result list to a send, a burn and a download job, starts each from its job
// page, watches the progress pages until they end and downloads the zip.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node jobs-check.mjs <base url> <login> <password> <download file>
import { launchBrowser } from './session.mjs';

const [base, login, password, downloadFile] = process.argv.slice(2);
const browser = await launchBrowser();

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const message = (page) => new URL(page.url()).searchParams.get('message') || '';

async function click(page, locator) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
}

// The job page reloads itself until the job ends; waits, across the reloads, until
// it shows text. The limit only ends a run whose job never gets there.
async function waitForText(page, text) {
  return page.locator(`text=${text}`).first().waitFor({ timeout: 60000 }).then(() => true, () => false);
}

// Follows a link or a button to the page whose path ends in path. The job page left
// behind may reload itself at the same moment; the page that counts is the target.
async function clickTo(page, locator, path) {
  await click(page, locator);
  await page.waitForURL((url) => url.pathname.endsWith(path), { waitUntil: 'load' });
}

try {
  const context = await browser.newContext({ acceptDownloads: true });
  const page = await context.newPage();
  await page.goto(base + 'login', { waitUntil: 'load' });
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await click(page, page.locator('button[type=submit]'));
  if (await page.locator('a[href$="pacs/acceptterms"] button').count())
    await click(page, page.locator('a[href$="pacs/acceptterms"] button'));

  for (const job of ['Send', 'Burn', 'Download']) {
    await click(page, page.locator(`.level1 .links a:text-is("${job}")`).first());
    report(`add.${job}`, message(page));
  }
  report('marks', await page.locator('.level1 .links', { hasText: 'In Send Job' }).count());
  report('menu', (await page.locator('nav .nav-link').allTextContents()).map((t) => t.trim()).join('|'));

  for (const [job, kind] of [['Send', 'send'], ['Burn', 'burn']]) {
    await clickTo(page, page.locator(`nav a.nav-link:text-is("${job} Job (1)")`), `pacs/show${kind}job`);
    await page.locator(`select[name="${kind}receiverid"]`).waitFor();
    report(`${kind}.receivers`, (await page.locator(`select[name="${kind}receiverid"] option`).allTextContents()).join('|'));
    await click(page, page.locator(`form[action$="start${kind}job"] button[type=submit]`).first());
    report(`${kind}.started`, page.url().replace(base, '/'));
    report(`${kind}.done`, await waitForText(page, 'Success: All instances sent.'));
  }

  await clickTo(page, page.locator('nav a.nav-link:text-is("Download Job (1)")'), 'pacs/showdownloadjob');
  await page.selectOption('select[name="downloadstructure"]', 'tree');
  await click(page, page.locator('form[action$="startdownloadjob"] button[type=submit]').first());
  report('download.ready', await waitForText(page, 'Ready to Download'));
  // The server's answer decides: an attachment becomes the download, anything else
  // ends the run at once with what the server said instead of waiting for a
  // download that cannot come.
  const answered = page.waitForResponse((r) => r.url().endsWith('pacs/downloadfiledownloadjob'));
  const downloaded = page.waitForEvent('download');
  downloaded.catch(() => {});
  await page.locator('a[href$="pacs/downloadfiledownloadjob"] button').click();
  const answer = await answered;
  report('download.status', answer.status());
  if (!/^attachment/.test(answer.headers()['content-disposition'] || ''))
    throw new Error(`the download was answered with ${answer.status()}: ${(await answer.text().catch(() => '')).slice(0, 2000)}`);
  const download = await downloaded;
  await download.saveAs(downloadFile);
  report('download.name', download.suggestedFilename());
} finally {
  await browser.close();
}
