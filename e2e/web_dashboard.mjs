// The web dashboard in Chromium, for e2e/test_signin_uploads.py: signs in
// through /dashboard's own form and answers, as one JSON line, what the page
// shows. Playwright is the panel's (playwright-core in panel/node_modules),
// the browser Debian's chromium.
//
// usage: node web_dashboard.mjs read|revoke '{"url", "name", "password", "machine", "screenshots"}'
//   read:   each language at a phone's width and a desktop's: the hero, the
//           collectors, whether the page fits; and the 30 days' export
//   revoke: presses Revoke on each of the machine's live upload tokens
import { createRequire } from 'node:module';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(new URL('../panel/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const [mode, options] = [process.argv[2], JSON.parse(process.argv[3] ?? '{}')];
const { url, name, password, machine, screenshots } = options;

// The same reading as the panel's test makes of the panel: the hero figure,
// the error line and the rows under "Collectors".
function readPage() {
  const text = (e) => (e ? e.textContent.trim() : null);
  const sections = [...document.querySelectorAll('.rows')];
  const collectors = sections.find((r) => r.querySelector('.section-title'));
  return {
    error: text(document.querySelector('.error')),
    hero: text(document.querySelector('.hero .value')),
    collectors: collectors
      ? [...collectors.querySelectorAll('.row')].map((r) => [text(r.querySelector('.name')), text(r.querySelector('.num'))])
      : null,
    dir: document.documentElement.dir,
    fits: document.documentElement.scrollWidth <= window.innerWidth,
  };
}

async function signedIn(browser, width, locale) {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript((code) => localStorage.setItem('brindlewick.locale', code), locale);
  await page.goto(`${url}/dashboard`);
  await page.fill('#name', name);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(`${url}/dashboard`), page.click('button[type=submit]')]);
  await page.locator('.hero .value').filter({ hasNotText: '…' }).waitFor();
  await page.locator('.rows .row').first().waitFor();
  return { page, problems };
}

async function shot(page, file) {
  if (!screenshots) return;
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: join(screenshots, `${file}.png`), fullPage: true });
}

async function read(browser) {
  const views = {};
  let exported = null;
  for (const locale of ['en', 'ar']) {
    for (const [width, size] of [
      [1280, 'wide'],
      [390, 'narrow'],
    ]) {
      const { page, problems } = await signedIn(browser, width, locale);
      views[`${locale}-${size}`] = { ...(await page.evaluate(readPage)), problems };
      if (locale === 'en' && size === 'wide') {
        // The export the page links to, with this browser's cookie.
        exported = await page.evaluate(async () => {
          const response = await fetch('/dashboard/export.csv?range=30D');
          return { status: response.status, type: response.headers.get('content-type'), text: await response.text() };
        });
      }
      await shot(page, `signin-uploads-dashboard-${locale}-${size}`);
      await page.context().close();
    }
  }
  return { views, exported };
}

async function revoke(browser) {
  const { page, problems } = await signedIn(browser, 1280, 'en');
  const tokens = page.locator('section.card', { has: page.getByRole('heading', { name: 'Upload tokens' }) });
  const live = tokens.locator('li', { hasText: machine }).filter({ has: page.getByRole('button', { name: 'Revoke' }) });
  let revoked = 0;
  for (let left = await live.count(); left > 0; left = await live.count()) {
    await live.first().getByRole('button', { name: 'Revoke' }).click();
    revoked++;
    // The list is read afresh after each revocation.
    await page.waitForFunction(
      ([before, machine]) =>
        [...document.querySelectorAll('li')].filter((li) => li.textContent.includes(machine) && li.querySelector('button')).length < before,
      [left, machine],
    );
  }
  const rows = await tokens.locator('li').evaluateAll((items) => items.map((li) => li.textContent.replace(/\s+/g, ' ').trim()));
  await shot(page, 'signin-uploads-dashboard-revoked');
  await page.context().close();
  return { revoked, rows, problems };
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
try {
  const answer = mode === 'revoke' ? await revoke(browser) : await read(browser);
  process.stdout.write(`${JSON.stringify(answer)}\n`);
} finally {
  await browser.close();
}
