// The personal web settings in Debian's Chromium as a user works them: the viewer
// form's field sets follow the chosen viewer, the instance preview boxes are saved,
// and a saved language changes the menus of the next page.
//   node websettings-check.mjs <base url> <login> <password>
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report } from './session.mjs';

const [base, login, password] = process.argv.slice(2);
const browser = await launchBrowser();
const visibleSets = (page) =>
  page.$$eval('fieldset.WebGL, fieldset.OHIF', (sets) =>
    sets.filter((s) => getComputedStyle(s).display !== 'none')
      .map((s) => (s.classList.contains('OHIF') ? 'OHIF' : 'WebGL')).join('|'));

try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'account/websettings/pacsviewercommon/', { waitUntil: 'load' });
  await page.selectOption('select[name="viewer.viewer"]', 'viewer/OHIFViewer/');
  report('ohif.visible', await visibleSets(page));
  await page.selectOption('select[name="viewer.viewer"]', 'viewer/WebGL/');
  report('webgl.visible', await visibleSets(page));
  await page.check('input[type=checkbox][name="viewer.modalityinstancepreview.CT"]');
  await page.uncheck('input[type=checkbox][name="viewer.modalityinstancepreview.MR"]');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
  report('saved.message', (await page.textContent('.alert-info')).trim());

  await page.goto(base + 'account/websettings/global/', { waitUntil: 'load' });
  await page.selectOption('select[name="global.language"]', 'de');
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
  const menu = await page.textContent('body');
  report('german.menu', menu.includes('Einstellungen') && menu.includes('Abmelden'));
  report('page.errors', errors.join('|'));
} finally {
  await browser.close();
}
