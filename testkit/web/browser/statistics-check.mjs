// The statistics charts in Debian's Chromium, as an administrator opens them.
//   node statistics-check.mjs <base url> <login> <password>
//     follows the administration menu's "Statistics" entry, then opens the other three
//     charts, and reads back what Chart.js drew on the canvas "myChart".
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report, watchFailedRequests } from './session.mjs';

const [base, login, password] = process.argv.slice(2);
const browser = await launchBrowser();

// The chart on the page: its labels, and per line label, colour and values.
async function chart(page) {
  await page.waitForFunction(() => window.Chart && window.Chart.getChart('myChart'), null, { timeout: 30000 });
  return page.evaluate(() => {
    const c = window.Chart.getChart('myChart');
    return {
      type: c.config.type,
      labels: c.data.labels,
      lines: c.data.datasets.map((d) => ({ label: d.label, colour: d.borderColor, data: d.data })),
    };
  });
}

function reportChart(name, c) {
  report(name + '.type', c.type);
  report(name + '.labels', c.labels.length);
  report(name + '.distinctLabels', new Set(c.labels).size);
  // label:colour:sum:last three values, per line
  report(name + '.lines', c.lines.map((l) => [l.label, l.colour, l.data.reduce((a, b) => a + b, 0),
    l.data.slice(-3).join(',')].join(':')).join('|'));
}

try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push('pageerror ' + e.message));
  page.on('console', (m) => { if (m.type() === 'error') errors.push('console ' + m.text()); });
  const failed = watchFailedRequests(page);
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'admin', { waitUntil: 'load' });
  // The entry sits in the closed "Info" drop-down: followed by its address.
  const entry = await page.getAttribute('a[href="/admin/statistics"]', 'href');
  await page.goto(new URL(entry, base).href, { waitUntil: 'load' });
  reportChart('main', await chart(page));
  for (const name of ['year', 'allbyaet', 'all']) {
    await page.goto(base + 'admin/statistics/' + name, { waitUntil: 'load' });
    reportChart(name, await chart(page));
  }
  report('errors', errors.concat(failed).join('|'));
} finally {
  await browser.close();
}
