// The web dashboard in Chromium against the real account service: signed in
// through its own form, the same figures as the overview, both languages at
// a phone's width and a desktop's, and an export that adds up.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { figure, launchBrowser, shot, startAccountService, type AccountService } from './harness';

let service: AccountService;
let browser: Browser;

beforeAll(async () => {
  service = await startAccountService('http://127.0.0.1:9');
  browser = await launchBrowser();
}, 60_000);

afterAll(async () => {
  await browser?.close();
  await service?.close();
});

async function overview(range: string): Promise<any> {
  const auth = await service.signIn();
  const response = await fetch(`${service.url}/api/query`, {
    method: 'POST',
    headers: { authorization: `Bearer ${auth.token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ path: 'dashboard:overview', args: { range }, format: 'json' }),
  });
  return (await response.json()).value;
}

/** A browser signed in through the dashboard's own form; every console
 *  error (a refused script or style among them) is kept. */
async function signedIn(width: number, locale: 'en' | 'ar'): Promise<{ page: Page; problems: string[] }> {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(m.text());
  });
  page.on('pageerror', (e) => problems.push(e.message));
  await page.addInitScript((code) => localStorage.setItem('brindlewick.locale', code), locale);
  await page.goto(`${service.url}/dashboard`);
  await page.fill('#name', 'ada');
  await page.fill('#password', 'correct horse battery');
  await Promise.all([page.waitForURL(`${service.url}/dashboard`), page.click('button[type=submit]')]);
  await page.locator('.hero .value').filter({ hasNotText: '…' }).waitFor();
  return { page, problems };
}

describe('web dashboard', () => {
  test('shows the overview of the signed-in account, by its own session', async () => {
    await service.setAccount({ locale: 'en', timezone: 'UTC' });
    const { page, problems } = await signedIn(1280, 'en');
    const expected = await overview('30D');
    await expect.poll(() => page.locator('.hero .value').textContent()).toBe(figure(expected.series.at(-1).tokens));
    expect(await page.locator('table tbody tr').count()).toBe(30);
    // No token reaches the page: only the form token, which calls need beside the cookie.
    const html = await page.content();
    expect(html).not.toMatch(/bwa_|bws_|bwb_/);

    await page.getByRole('button', { name: '7 days' }).click();
    await expect.poll(() => page.locator('table tbody tr').count()).toBe(7);
    await page.getByRole('button', { name: 'All time' }).click();
    const all = await overview('all');
    await expect.poll(() => page.locator('table tbody tr').count()).toBe(all.series.length);

    // The export the link names, with this browser's cookie.
    const csv = await page.evaluate(async () => (await fetch('/dashboard/export.csv?range=30D')).text());
    const lines = csv.trim().split('\r\n');
    expect(lines[0]).toBe('day,machine,source,tool,model,repository,input,output,cacheWrite,cacheRead,reasoning,tokens,cost');
    const sum = lines.slice(1).reduce((n, line) => n + Number(line.split(',').at(-2)), 0);
    expect(sum).toBe(expected.totals.tokens);

    await shot(page, 'web-dashboard-en-wide');
    expect(problems).toEqual([]);
    await page.context().close();
  }, 60_000);

  test('reads right to left in Arabic, and fits a phone', async () => {
    await service.setAccount({ locale: 'ar' });
    for (const [width, name] of [
      [390, 'narrow'],
      [1280, 'wide'],
    ] as const) {
      const { page, problems } = await signedIn(width, 'ar');
      expect(await page.evaluate(() => document.documentElement.dir)).toBe('rtl');
      expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
      await shot(page, `web-dashboard-ar-${name}`);
      expect(problems).toEqual([]);
      await page.context().close();
    }
    await service.setAccount({ locale: 'en' });
    const { page } = await signedIn(390, 'en');
    await shot(page, 'web-dashboard-en-narrow');
    await page.context().close();
  }, 60_000);

  test('a token made on the page is shown once, and revoked there', async () => {
    const { page } = await signedIn(1280, 'en');
    await page.getByPlaceholder('Source').fill('Claude Code');
    await page.getByPlaceholder('Machine').fill('desk');
    await page.getByRole('button', { name: 'Make a token' }).click();
    const token = (await page.locator('.once code').textContent()) ?? '';
    expect(token).toMatch(/^bwu_[0-9a-f]{64}$/);
    const row = page.locator('li', { hasText: 'desk' });
    await row.getByRole('button', { name: 'Revoke' }).click();
    await expect.poll(() => row.textContent()).toContain('revoked');
    const refused = await fetch(`${service.url}/ingest`, {
      method: 'POST',
      headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ collector: { id: 'c', machine: 'desk', tool: 'claude_code', source: 'Claude Code' }, records: [] }),
    });
    expect(refused.status).toBe(401);
    await page.context().close();
  }, 60_000);
});
