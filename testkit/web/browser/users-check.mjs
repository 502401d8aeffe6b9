// Adds a DICOM node through the user administration in Debian's Chromium as an
// administrator does, and opens its edit form again; finds each node registered
// beforehand (by AE title) in the node list and saves it with a new port through its
// edit form; then adds a user with nothing but a login name and a password.
//   node users-check.mjs <base url> <admin> <password> <AE title> <port> <outbound passcode> <user login>
//        [<AE title of a registered node> <its new port>]...
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm } from './session.mjs';

const [base, login, password, ae, port, passcode, user, ...registered] = process.argv.slice(2);
const browser = await launchBrowser();
const report = (key, value) => console.log(`${key}=${String(value).replace(/\n/g, ' ')}`);
const weight = (page, name) => page.$eval(`label[for="${name}"]`, (n) => getComputedStyle(n).fontWeight);

try {
  const page = await (await browser.newContext()).newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'admin/users/addmod', { waitUntil: 'load' });
  report('add.title', (await page.textContent('h1, h2, legend, .formtitle')).trim());
  await page.fill('input[name=aetitle]', ae);
  await page.fill('input[name=ipaddress]', '127.0.0.1');
  await page.fill('input[name=ipport]', port);
  await page.fill('input[name=realname]', 'Browser station');
  await page.fill('input[name=outpasscode]', passcode);
  await page.selectOption('select[name=dicomauthtype]', '2');
  report('auth2.loginBold', await weight(page, 'loginname'));
  await page.selectOption('select[name=dicomauthtype]', '0');
  report('auth0.loginBold', await weight(page, 'loginname'));
  report('auth0.addressBold', await weight(page, 'ipaddress'));
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
  report('saved.url', page.url().slice(base.length - 1));
  report('list.nodes', await page.$$eval('td', (n, title) => n.filter((c) => c.textContent.trim() === title).length, ae));
  await page.click(`tr:has(td:text-is("${ae}")) a[href*="/admin/users/edit"]`);
  await page.waitForLoadState('load');
  report('edit.ae', await page.inputValue('input[name=aetitle]'));
  report('edit.passcodeField', await page.inputValue('input[name=outpasscode]'));
  // Table rows with a cell of exactly that text.
  const rows = (title) =>
    page.$$eval('tr', (r, t) => r.filter((row) => [...row.cells].some((c) => c.textContent.trim() === t)).length, title);
  for (let i = 0; i + 1 < registered.length; i += 2) {
    const [node, newPort] = registered.slice(i, i + 2);
    await page.goto(base + 'admin/users/', { waitUntil: 'load' });
    report(`${node}.listed`, await rows(node));
    await Promise.all([
      page.waitForNavigation({ waitUntil: 'load' }),
      page.click(`tr:has(td:text-is("${node}")) a[href*="/admin/users/edit"]`),
    ]);
    report(`${node}.edit.ae`, await page.inputValue('input[name=aetitle]'));
    await page.fill('input[name=ipport]', newPort);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
    report(`${node}.saved.url`, page.url().slice(base.length - 1));
    report(`${node}.saved.listed`, await rows(node));
  }
  await page.goto(base + 'admin/users/add', { waitUntil: 'load' });
  report('user.roleFirst', await page.$eval('select[name=roleid] option', (o) => `${o.value}=${o.textContent}`));
  report('user.roleShown', await page.$eval('select[name=roleid]', (s) => s.options[s.selectedIndex].textContent));
  await page.fill('input[name=loginname]', user);
  await page.fill('input[name=passwd]', 'pw-' + user);
  await page.fill('input[name=vpasswd]', 'pw-' + user);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form [type=submit]')]);
  report('user.saved.url', page.url().slice(base.length - 1));
  report('page.errors', errors.join('|'));
} finally {
  await browser.close();
}
