// Opens, in one Chromium session per account, every page the menus of the web pages
// lead to, as a user who clicks through them would, and records what went wrong on
// each: a script error, a console error, a request answered with an error or never
// answered, or a page drawn without the page frame (a title, the layout's style
// sheet, the menu), which leaves the user no way back.
//   node page-walk-check.mjs <base url> <login> <password> [<login> <password> ...]
// Output per account n (0, 1, ...): "n.pages=<paths visited, "|" between>",
// "n.problems=<path: what, " ## " between>" (empty when none); exit code 0 when
// every walk ran.
import { launchBrowser, loginThroughForm, report, watchFailedRequests, watchOpenRequests } from './session.mjs';

const [base, ...accounts] = process.argv.slice(2);
const origin = new URL(base).origin;
// Links that act instead of showing a page: they end the session, restart the server
// or change data when opened.
const kActions = /logout|restart|delete|remove|shutdown|stop|clear|cancel|download/i;
const kMaxPages = 250;

// The menu links of the page (main menu and the page family's menu), as absolute
// URLs of this server without their fragment. The help link of a page shows the
// same page with its help beside it, and is left out.
async function menuLinks(page) {
  const hrefs = await page.$$eval('nav a[href]', (nodes) => nodes.map((n) => n.href));
  const links = [];
  for (const href of hrefs) {
    let url;
    try {
      url = new URL(href);
    } catch {
      continue;
    }
    if (url.origin !== origin || kActions.test(url.pathname + url.search) || url.searchParams.has('help')) continue;
    url.hash = '';
    links.push(url.href);
  }
  return links;
}

// What of the page frame the page lacks: "title", "stylesheet", "menu" (empty when
// it has them all).
async function missingFrame(page) {
  return page.evaluate(() => {
    const missing = [];
    if (document.title.trim() === '') missing.push('title');
    const sheets = [...document.querySelectorAll('head link[rel="stylesheet"]')].map((l) => l.href);
    if (!sheets.some((href) => href.includes('format.css'))) missing.push('stylesheet');
    if (document.querySelector('nav a[href]') === null) missing.push('menu');
    return missing;
  });
}

async function walk(browser, index, login, password) {
  const page = await (await browser.newContext()).newPage();
  const failed = watchFailedRequests(page);
  const requests = watchOpenRequests(page);
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console: ' + m.text()); });
  page.on('pageerror', (e) => errors.push('script: ' + e.message));
  await loginThroughForm(page, base, login, password);
  const problems = [];
  const visited = [];
  // Pages by path and query: the landing page is opened again from the menu.
  const key = (url) => new URL(url).pathname + new URL(url).search;
  const queue = [page.url()];
  const seen = new Set(queue.map(key));
  // What the page that was just opened produced; the lists start again empty.
  const collect = (where) => {
    for (const e of errors.splice(0)) problems.push(where + ': ' + e);
    for (const f of failed.splice(0)) problems.push(where + ': ' + f);
  };
  collect('login');
  while (queue.length > 0 && visited.length < kMaxPages) {
    const url = queue.shift();
    const where = key(url);
    visited.push(where);
    try {
      const answer = await page.goto(url, { waitUntil: 'load' });
      if (answer && answer.status() >= 400) problems.push(where + ': status ' + answer.status());
      await requests.settled(10000);
      const missing = await missingFrame(page);
      if (missing.length > 0) problems.push(where + ': no page frame (' + missing.join(', ') + ')');
      for (const link of await menuLinks(page)) {
        if (seen.has(key(link))) continue;
        seen.add(key(link));
        queue.push(link);
      }
    } catch (e) {
      problems.push(where + ': ' + e.message);
    }
    collect(where);
  }
  report(index + '.pages', visited.join('|'));
  report(index + '.problems', problems.join(' ## '));
}

const browser = await launchBrowser();
try {
  for (let i = 0; i + 1 < accounts.length; i += 2) await walk(browser, i / 2, accounts[i], accounts[i + 1]);
} finally {
  await browser.close();
}
