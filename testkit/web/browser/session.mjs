// What the viewer checks share: Debian's Chromium with software WebGL, and a login
// through the form.
import { chromium } from 'playwright-core';

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    // The tests run as root; WebGL through SwiftShader, since there is no GPU.
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'],
    headless: true,
  });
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

// Prints one finding as a "key=value" line (line breaks of the value become spaces).
export function report(key, value) {
  console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
}

// The trimmed texts of the page's nodes that match selector, white space collapsed, joined by "|".
export async function texts(page, selector) {
  return (await page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent.trim().replace(/\s+/g, ' '))))
    .join('|');
}
