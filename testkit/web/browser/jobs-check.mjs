// Walks the PACS job pages in Debian's Chromium as a user does: adds the first study
// of the result list to a send, a burn and a download job, starts each from its job
// page, watches the progress pages until they end and downloads the zip.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node jobs-check.mjs <base url> <login> <password> <download file>
import { chromium } from 'playwright-core';

const [base, login, password, downloadFile] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox'],  // the tests run as root
  headless: true,
});

const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const message = (page) => new URL(page.url()).searchParams.get('message') || '';

async function click(page, locator) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), locator.click()]);
}

// The job page reloads itself; waits until it shows text (at most 60 s).
async function waitForText(page, text) {
  for (let i = 0; i < 120; ++i) {
    if ((await page.locator(`text=${text}`).count()) > 0) return true;
    await page.waitForTimeout(500);
  }
  return false;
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
    await click(page, page.locator(`nav a.nav-link:text-is("${job} Job (1)")`));
    report(`${kind}.receivers`, (await page.locator(`select[name="${kind}receiverid"] option`).allTextContents()).join('|'));
    await click(page, page.locator(`form[action$="start${kind}job"] button[type=submit]`).first());
    report(`${kind}.started`, page.url().replace(base, '/'));
    report(`${kind}.done`, await waitForText(page, 'Success: All instances sent.'));
  }

  await click(page, page.locator('nav a.nav-link:text-is("Download Job (1)")'));
  await page.selectOption('select[name="downloadstructure"]', 'tree');
  await click(page, page.locator('form[action$="startdownloadjob"] button[type=submit]').first());
  report('download.ready', await waitForText(page, 'Ready to Download'));
  const [download] = await Promise.all([page.waitForEvent('download'),
    page.locator('a[href$="pacs/downloadfiledownloadjob"] button').click()]);
  await download.saveAs(downloadFile);
  report('download.name', download.suggestedFilename());
} finally {
  await browser.close();
}
