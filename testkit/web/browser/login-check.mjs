// Renders the login page in Debian's Chromium, checks that the layout's style sheet
// and Bootstrap's took effect, logs in through the form and reports what the browser
// ended on. Output: one "key=value" line per finding; exit code 0 when every step ran.
//   node login-check.mjs <base url> <login name> <password>
import { launchBrowser } from './session.mjs';

const [base, login, password] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const page = await browser.newPage();
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  await page.goto(base + 'login', { waitUntil: 'load' });
  const look = await page.evaluate(() => {
    const button = document.querySelector('button[type=submit]');
    const img = document.querySelector('.pageheader img');
    return {
      bodyBackground: getComputedStyle(document.body).backgroundColor,
      buttonBackground: getComputedStyle(button).backgroundColor,
      formWidth: getComputedStyle(document.querySelector('.form-signin')).maxWidth,
      headerImageWidth: img ? img.naturalWidth : 0,
      bootstrapLoaded: typeof window.bootstrap === 'object',
    };
  });
  for (const [k, v] of Object.entries(look)) console.log(`${k}=${v}`);
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  console.log(`finalUrl=${page.url()}`);
  console.log(`content=${(await page.textContent('.content') || '').trim()}`);
  console.log(`menu=${(await page.locator('nav .nav-link').allTextContents()).join('|')}`);
  const cookies = await page.context().cookies();
  const session = cookies.find((c) => c.name === 'vexoserverid');
  console.log(`sessionCookie=${session ? session.value.length + ' httpOnly=' + session.httpOnly + ' sameSite=' + session.sameSite : 'none'}`);
  console.log(`failedRequests=${failed.join(',')}`);
} finally {
  await browser.close();
}
