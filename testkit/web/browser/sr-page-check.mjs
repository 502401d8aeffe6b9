// Opens structured report pages of the server in Debian's Chromium, with the session
// cookie of a user who logged in, and reports for each page the character set the
// browser read it in and the texts it shows. Output: one "key=value" line per
// finding; exit code 0 when every step ran.
//   node sr-page-check.mjs <base url> <session id> <name>=<path> ...
import { launchBrowser, report, texts } from './session.mjs';

const [base, session, ...pages] = process.argv.slice(2);
const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  await context.addCookies([{ name: 'vexoserverid', value: session, url: base }]);
  const page = await context.newPage();
  for (const entry of pages) {
    const eq = entry.indexOf('=');
    const name = entry.slice(0, eq);
    const response = await page.goto(base + entry.slice(eq + 1), { waitUntil: 'load' });
    report(`${name}.status`, response.status());
    report(`${name}.charset`, await page.evaluate(() => document.characterSet));
    report(`${name}.h2`, await texts(page, 'h2'));
    report(`${name}.h3`, await texts(page, 'h3'));
    report(`${name}.p`, await texts(page, 'p'));
  }
} finally {
  await browser.close();
}
