// Drives the API explorer in headless Chromium (Debian's, through puppeteer-core, which never downloads a
// browser of its own):
//   node tests/contract/explorer_browser.mjs BASE_URL EMAIL PASSWORD GROUP,GROUP,...
// Opens BASE_URL/docs, finds every route group, signs in through the page's sign-in route and runs one
// signed-in request, which must answer 200. Any request to another host fails the run. Exit 0 on success.
import puppeteer from 'puppeteer-core';

const [base, email, password, groupList] = process.argv.slice(2);
if (!base || !email || !password || !groupList) {
  console.error('usage: explorer_browser.mjs BASE_URL EMAIL PASSWORD GROUPS');
  process.exit(2);
}
const groups = groupList.split(',');
const origin = new URL(base).origin;
const browserPath = process.env.KORVANE_CHROMIUM || '/usr/bin/chromium';

function fail(message) {
  throw new Error(message);
}

const browser = await puppeteer.launch({
  executablePath: browserPath,
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
});
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const elsewhere = [];
  await page.setRequestInterception(true);
  page.on('request', (request) => {
    const url = request.url();
    if (url.startsWith('data:') || url.startsWith('blob:') || new URL(url).origin === origin) return request.continue();
    elsewhere.push(url);
    return request.abort();
  });
  page.on('pageerror', (e) => console.error('page error:', e.message));

  await page.goto(`${base}/docs`, { waitUntil: 'networkidle0' });
  await page.waitForSelector('.opblock-tag');
  const shown = await page.$$eval('.opblock-tag', (tags) => tags.map((t) => t.getAttribute('data-tag')));
  const absent = groups.filter((g) => !shown.includes(g));
  if (absent.length) fail(`route groups not shown: ${absent.join(', ')} (shown: ${shown.join(', ')})`);

  // Opens an operation, fills its body when given, runs it and gives the status it answered.
  async function run(tag, operationId, body) {
    const block = `#operations-${tag}-${operationId}`;
    await page.waitForSelector(block);
    if (!(await page.$(`${block}.is-open`))) await page.click(`${block} .opblock-summary`);
    await page.waitForSelector(`${block} .try-out__btn`);
    await page.click(`${block} .try-out__btn`);
    if (body !== undefined) {
      const area = `${block} textarea.body-param__text`;
      await page.waitForSelector(area);
      await page.click(area);
      await page.keyboard.down('Control');
      await page.keyboard.press('KeyA');
      await page.keyboard.up('Control');
      await page.keyboard.press('Backspace');
      await page.type(area, JSON.stringify(body));
    }
    await page.click(`${block} .execute`);
    const cell = `${block} .live-responses-table tbody .response-col_status`;
    await page.waitForSelector(cell);
    return (await page.$eval(cell, (c) => c.textContent)).trim();
  }

  const signedIn = await run('auth', 'AuthHandler_Login', { email, password });
  if (!signedIn.startsWith('200')) fail(`signing in through the page answered ${signedIn}`);
  const profile = await run('master', 'MasterHandler_ListLabels');
  if (!profile.startsWith('200')) fail(`the signed-in request answered ${profile}`);
  if (elsewhere.length) fail(`the page asked other hosts: ${elsewhere.join(', ')}`);
  console.log(`explorer: ${shown.length} route groups shown; signed in; signed-in request answered ${profile}`);
} catch (e) {
  // A picture of the page as it was, for whoever reads the failure.
  const shot = process.env.KORVANE_EXPLORER_SHOT;
  if (shot) {
    const [page] = await browser.pages();
    if (page) await page.screenshot({ path: shot, fullPage: false }).catch(() => {});
  }
  throw e;
} finally {
  await browser.close();
}
