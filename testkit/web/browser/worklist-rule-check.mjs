// Makes and starts a worklist rule in Debian's Chromium as an administrator does, and
// reads a rule's outcome list.
//   node worklist-rule-check.mjs rule <base url> <admin> <password> <rule name> <modality AE> <group name> <patient id>
//     opens the form the menu offers, checks that the form script shows the parts of
//     the chosen mapping type and that choosing a modality empties the group, fills
//     the form (HL7 orders, mapping by rule, one exact condition on the patient id,
//     the modality as target), saves it and starts it from the list;
//   node worklist-rule-check.mjs outcomes <base url> <admin> <password> <rule name>
//     follows the rule's "List" link from the rule list and reads its rows.
// Output: one "key=value" line per finding; exit code 0 when every step ran.
import { launchBrowser, loginThroughForm, report, watchFailedRequests } from './session.mjs';

const [mode, base, login, password, ruleName, ...rest] = process.argv.slice(2);
const browser = await launchBrowser();
const visible = (page, selector) => page.$eval(selector, (n) => n.offsetParent !== null);

// The cells of the list row that holds the rule's name.
async function ruleRow(page) {
  return page.$$eval(
    'table tr',
    (rows, name) => {
      const row = rows.find((r) => [...r.querySelectorAll('td')].some((c) => c.textContent.trim() === name));
      return row ? [...row.querySelectorAll('td')].map((c) => c.textContent.trim()).filter((t) => t) : [];
    },
    ruleName,
  );
}

try {
  const page = await (await browser.newContext()).newPage();
  const failed = watchFailedRequests(page);
  const dialogs = [];
  page.on('dialog', async (d) => { dialogs.push(d.message()); await d.dismiss(); });
  await loginThroughForm(page, base, login, password);
  await page.goto(base + 'admin/worklist', { waitUntil: 'load' });
  if (mode === 'rule') {
    const [modalityAE, groupName, patientID] = rest;
    report('menu.add', await page.$$eval('a.dropdown-item[href="/admin/worklist/add"]', (n) => n.length));
    await page.goto(base + 'admin/worklist/add', { waitUntil: 'load' });
    report('form.heading', (await page.textContent('form h2')).trim());
    report('form.start', `direct:${await visible(page, '.worklistdirect')} rules:${await visible(page, '.worklistrules')} user:${await visible(page, '.user')}`);
    await page.fill('#name', ruleName);
    await page.fill('#desc', 'made in the browser');
    await page.selectOption('#worklisttype', 'h');
    await page.selectOption('#mappingtype', 'r');
    report('form.rule', `direct:${await visible(page, '.worklistdirect')} rules:${await visible(page, '.worklistrules')} user:${await visible(page, '.user')}`);
    await page.selectOption('#worklisttype', 'd');
    report('form.dicomUser', `user:${await visible(page, '.user')}`);
    await page.selectOption('#worklisttype', 'h');
    await page.selectOption('[id="df.0.tag"]', '00100020');
    await page.fill('[id="df.0.val"]', patientID);
    await page.selectOption('[id="df.0.per"]', '-1');
    await page.selectOption('#worklisttargetgroup', { label: groupName });
    await page.selectOption('#worklisttargetmodality', { label: modalityAE });
    report('form.targets', `group:${await page.inputValue('#worklisttargetgroup')} type:${await page.inputValue('#worklisttargetmodalitytype')}`);
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('form[action="insert"] [type=submit]')]);
    report('saved.url', new URL(page.url()).pathname);
    report('saved.row', (await ruleRow(page)).join('|'));
    // The state image of the row links to the toggle.
    const toggle = await page.$$eval(
      'table tr',
      (rows, name) => {
        const row = rows.find((r) => [...r.querySelectorAll('td')].some((c) => c.textContent.trim() === name));
        const link = row && row.querySelector('a[href*="/admin/worklist/toggle"]');
        return link ? link.getAttribute('href') : '';
      },
      ruleName,
    );
    report('toggle.link', toggle.replace(/id=.*/, 'id='));
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`a[href="${toggle}"]`)]);
    report('started.row', (await ruleRow(page)).join('|'));
  } else {
    const list = await page.$$eval(
      'table tr',
      (rows, name) => {
        const row = rows.find((r) => [...r.querySelectorAll('td')].some((c) => c.textContent.trim() === name));
        const link = row && [...row.querySelectorAll('a')].find((a) => a.textContent.trim() === 'List');
        return link ? link.getAttribute('href') : '';
      },
      ruleName,
    );
    await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(`a[href="${list}"]`)]);
    report('outcomes.url', new URL(page.url()).pathname);
    report('outcomes.heading', (await page.textContent('h2')).trim());
    const rows = await page.$$eval('table tr', (trs) =>
      trs.map((r) => [...r.querySelectorAll('td')].map((c) => c.textContent.trim()).filter((t) => t).join(';'))
        .filter((t) => t));
    report('outcomes.rows', rows.join('|'));
  }
  report('dialogs', dialogs.join('|'));
  report('failedRequests', failed.join('|'));
} finally {
  await browser.close();
}
