// What the browser checks share: Debian's Chromium, a login through the form, the
// requests a page made and how they ended.
import { chromium } from 'playwright-core';

// The time limits of a page's loads and of its actions. Playwright's defaults (30 s)
// hold on an idle machine; a full test run loads this one several times over, and a
// page load that then fetches a bundle of many megabytes (the hosted viewer) or a
// page whose server answers other tests' requests meanwhile takes longer. A check that
// waits longer than this has met a fault, not a slow machine.
export const kNavigationTimeout = 150000;
export const kActionTimeout = 60000;

// Chromium for the checks (the tests run as root). { webgl: true } gives the page
// WebGL through SwiftShader, since there is no GPU, for the viewers that draw with
// it; the other pages go without: SwiftShader then composites every frame of the
// page too, which costs each check seconds before its first action.
export async function launchBrowser({ webgl = false } = {}) {
  const args = ['--no-sandbox'];
  if (webgl) args.push('--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist');
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args, headless: true });
  // Every page of the checks, whether made on the browser or on a context of its own,
  // waits as long as a loaded machine needs (the limits above).
  const limited = (target) => {
    target.setDefaultNavigationTimeout(kNavigationTimeout);
    target.setDefaultTimeout(kActionTimeout);
    return target;
  };
  const newContext = browser.newContext.bind(browser);
  const newPage = browser.newPage.bind(browser);
  browser.newContext = async (options) => limited(await newContext(options));
  browser.newPage = async (options) => limited(await newPage(options));
  return browser;
}

export async function loginThroughForm(page, base, login, password) {
  await page.goto(base + 'login', { waitUntil: 'load' });
  await page.fill('#loginname', login);
  await page.fill('#passwd', password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

// Collects, as "<status> <url>" or "failed <url> <reason>", every request of the page
// that was answered with an error or never answered.
export function watchFailedRequests(page) {
  const failed = [];
  page.on('response', (r) => { if (r.status() >= 400) failed.push(r.status() + ' ' + r.url()); });
  page.on('requestfailed', (r) => failed.push('failed ' + r.url() + ' ' + (r.failure() || {}).errorText));
  return failed;
}

// The page's requests that have started and not ended yet (answered in full or
// failed). settled() waits until none is left, so that a check of the failed
// requests has seen how every request the page made so far ended. A request still
// open after timeout ms ends the wait all the same; leaving the page then fails it.
export function watchOpenRequests(page) {
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  return { settled: (timeout = 30000) => waitUntil(() => open.size === 0, timeout) };
}

// Waits until condition() (evaluated here, in node) is true, checking every 50 ms;
// whether it came true within timeout ms.
export async function waitUntil(condition, timeout) {
  for (const end = Date.now() + timeout; !condition();) {
    if (Date.now() >= end) return false;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return true;
}

// Prints one finding as a "key=value" line (line breaks of the value become spaces).
export function report(key, value) {
  console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
}

// The trimmed texts of the page's nodes that match selector, white space collapsed, joined by "|".
export async function texts(page, selector) {
  return (await page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim().replace(/\s+/g, ' '))))
    .join('|');
}
