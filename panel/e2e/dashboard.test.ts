import { describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { errorsOf, hostCalls, localStats, openPanel, pageSuite, shot } from './harness';
import type { Served, Service } from './harness';

let browser: Browser;
let server: Served;
let service: Service;

pageSuite((ready) => ({ browser, server, service } = ready));

const account = () => ({ webBase: service.url, convexUrl: service.url, profile: 'prod' });
const validAuth = () => ({ sessionId: 'sess', token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 });
const text = (page: Page, selector: string) => page.locator(selector).first().textContent();
const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
/** The arguments of every overview the service has been asked for, oldest first. */
const overviewCalls = (): Record<string, unknown>[] =>
  service.state.calls.filter((c: any) => c.path === 'dashboard:overview').map((c: any) => c.args);

async function done(page: Page) {
  expect(errorsOf(page)).toEqual([]);
  await page.context().close();
}

describe('signed out', () => {
  test('hero, one bar per day and merged source rows from the local statistics', async () => {
    const page = await openPanel(browser, server.url, { host: { stats: localStats } });
    await expect.poll(() => text(page, '.hero .value')).toBe('1.23M');
    expect(squash(await text(page, '.hero .label'))).toBe('Today · this machine');
    expect(await page.locator('.hero .label').evaluate((e) => getComputedStyle(e).textTransform)).toBe('uppercase');
    expect(squash(await text(page, '.hero .sub'))).toBe('1,234 requests · local sessions only');
    expect(await page.locator('.chart svg rect.bar').count()).toBe(30);
    expect(await page.locator('.chart').getAttribute('aria-label')).toBe('Daily token chart');

    const rows = page.locator('.rows .row');
    expect((await rows.allTextContents()).map(squash)).toEqual(['Work 2.5M', 'OpenAI 900K']);
    // Bars are relative to the whole local total, not to the first row.
    const track = await rows.nth(0).locator('.bar').boundingBox();
    const fill = await rows.nth(0).locator('.fill').boundingBox();
    expect(fill!.width / track!.width).toBeCloseTo(2_500_000 / 3_400_000, 2);
    expect(fill!.height).toBe(6);
    expect(await rows.nth(1).locator('.tool-icon path').count()).toBeGreaterThan(0);
    expect(await text(page, '.signin')).toContain('Sign in for full history + all machines');
    await shot(page, 'dashboard-signed-out-en');

    // Hovering a bar names its day in the caption and lightens it.
    const hits = page.locator('.chart rect.hit');
    await hits.nth(29).hover();
    expect(squash(await text(page, '.chart-caption'))).toMatch(/^May 3 · [\d.]+[KM]? tokens$/);
    expect(squash(await text(page, '.chart-caption b'))).toBe('May 3');
    expect(await page.locator('.chart rect.bar').nth(29).getAttribute('fill')).toBe('#b8f0dd');
    await page.mouse.move(5, 600);
    expect(await text(page, '.chart-caption')).toBe('\u00a0');
    expect(await page.locator('.chart rect.bar').nth(29).getAttribute('fill')).toBe('#7fd7bc');
    // Signed out there is no account to ask about a day.
    await page.waitForTimeout(400);
    expect(service.state.calls).toEqual([]);
    await done(page);
  });

  test('without tokens the rows read "No usage." and a long name is cut with its tooltip', async () => {
    const empty = { ...localStats, total: { tokens: 0 } };
    const page = await openPanel(browser, server.url, { host: { stats: empty } });
    await expect.poll(() => text(page, '.row-empty')).toBe('No usage.');
    await page.evaluate(() => {
      const host = (window as any).__host;
      host.set({ stats: { ...host.state.stats, total: { tokens: 10 }, bySource: [{ name: 'A very long source name that cannot fit', tool: 'codex', tokens: 10 }] } });
    });
    await page.locator('.gear').click();
    await page.locator('.back').click();
    const name = page.locator('.row .name');
    await name.waitFor();
    expect(await name.getAttribute('title')).toBe('A very long source name that cannot fit');
    expect(await name.evaluate((e) => (e.querySelector('.label') as HTMLElement).scrollWidth > (e.querySelector('.label') as HTMLElement).clientWidth)).toBe(true);
    await done(page);
  });

  test('sign-in waits for the browser, then shows the account', async () => {
    const page = await openPanel(browser, server.url, {
      host: { stats: localStats, config: account(), signInAuth: validAuth(), hold: ['sign_in'] },
    });
    const button = page.locator('.signin');
    await button.click();
    await expect.poll(() => text(page, '.signin')).toContain('Waiting for browser…');
    expect(await button.isDisabled()).toBe(true);
    await page.evaluate(() => (window as any).__host.release('sign_in'));
    await expect.poll(() => page.locator('.section-title').count()).toBe(3);
    expect(squash(await text(page, '.hero .label'))).toBe('Today · all machines');
    await done(page);
  });
});

describe('signed in', () => {
  test('account overview, day focus and machine filter', async () => {
    const page = await openPanel(browser, server.url, {
      host: { stats: localStats, config: account(), auth: validAuth(), lastSyncAt: Date.now() - 120_000 },
    });
    await expect.poll(() => page.locator('.section-title').count()).toBe(3);
    expect(squash(await text(page, '.hero .label'))).toBe('Today · all machines');
    expect(squash(await text(page, '.hero .sub'))).toMatch(/^30 days: [\d.]+[KM] · \$[\d.]+K?$/);
    expect(await page.locator('.hero .sub .cost').count()).toBe(1);
    expect(await page.locator('.section-title').allTextContents()).toEqual(['Collectors', 'Top repos', 'Models']);
    const collectors = page.locator('button.row.clickable');
    expect(await collectors.locator('.name').allTextContents()).toEqual(['laptop', 'workstation']);
    expect(await page.locator('.rows').nth(1).locator('.row .name').allTextContents()).toEqual(['acme/api', 'acme/data-pipeline', 'acme/web']);
    expect(await page.locator('.rows').nth(2).locator('.row .name').allTextContents()).toEqual(['Claude Sonnet 4.5', 'GPT-5 Codex', 'Claude Opus 4.1']);
    expect(await page.locator('.chart rect.bar').count()).toBe(30);
    expect(await text(page, '.footer .status')).toBe('account · synced 2m ago');
    await shot(page, 'dashboard-signed-in-en');

    // Resting on a bar focuses its day; the hero and chart stay on 30 days.
    const heroBefore = await text(page, '.hero .value');
    await page.locator('.chart rect.hit').nth(20).hover();
    expect(squash(await text(page, '.chart-caption'))).toMatch(/^[A-Z][a-z]{2} \d{1,2} · [\d.]+[KM]? tokens · \$[\d.]+$/);
    const dayLabel = squash(await text(page, '.chart-caption b'));
    await expect.poll(() => text(page, '.section-title')).toBe(`Collectors · ${dayLabel}`);
    // The title changes before the day's request goes out: wait for the request.
    await expect.poll(() => overviewCalls().filter((args) => args.day !== undefined)).toHaveLength(1);
    expect(await text(page, '.hero .value')).toBe(heroBefore);
    await shot(page, 'dashboard-day-focus-en');
    await page.mouse.move(5, 620);
    await expect.poll(() => text(page, '.section-title')).toBe('Collectors');

    // A quick sweep across the chart asks nothing.
    service.state.calls = [];
    for (let i = 0; i < 30; i += 3) await page.locator('.chart rect.hit').nth(i).hover();
    await page.mouse.move(5, 620);
    await page.waitForTimeout(450);
    expect(service.state.calls.filter((c: any) => c.args?.day !== undefined)).toEqual([]);

    // The machine filter narrows everything to one machine until clicked again.
    // The labels follow the click at once; the rows only once the narrowed
    // overview has come back, so each check waits for what it is about.
    const models = page.locator('.rows').nth(2).locator('.row .name');
    service.state.delays['dashboard:overview'] = 400;
    await collectors.nth(1).click();
    await expect.poll(async () => squash(await text(page, '.hero .label'))).toBe('Today · workstation');
    expect(await collectors.nth(1).getAttribute('class')).toContain('selected');
    expect(await collectors.nth(0).getAttribute('class')).toContain('dimmed');
    expect(await collectors.count()).toBe(2);
    expect(await text(page, '.section-title')).toBe('Collectors · workstation');
    await expect.poll(() => overviewCalls().map((args) => args.logId)).toEqual(['log_workstation']);
    await expect.poll(() => models.allTextContents()).toEqual(['GPT-5 Codex']);
    await shot(page, 'dashboard-machine-filter-en');
    await collectors.nth(1).click();
    await expect.poll(async () => squash(await text(page, '.hero .label'))).toBe('Today · all machines');
    await expect.poll(() => overviewCalls().map((args) => args.logId)).toEqual(['log_workstation', undefined]);
    await expect.poll(() => models.allTextContents()).toEqual(['Claude Sonnet 4.5', 'GPT-5 Codex', 'Claude Opus 4.1']);
    expect(await page.locator('.clickable.dimmed').count()).toBe(0);
    await done(page);
  });

  test('a revoked device is signed out on its next load', async () => {
    service.state.revoked = true;
    const page = await openPanel(browser, server.url, {
      host: { stats: localStats, config: account(), auth: { sessionId: 'sess', token: 'old', exp: Math.floor(Date.now() / 1000) + 30 } },
    });
    await expect.poll(() => text(page, '.error')).toBe('Signed out — this device was revoked.');
    expect(await text(page, '.footer .status')).toBe('local only');
    expect(await page.locator('.sync').count()).toBe(0);
    expect((await hostCalls(page)).map((c) => c.name)).toContain('clear_auth');
    expect(squash(await text(page, '.hero .label'))).toBe('Today · this machine');
    await shot(page, 'dashboard-revoked-en');
    await done(page);
  });

  test('Arabic: right to left, Arabic day labels, English figures', async () => {
    service.state.user = { locale: 'ar', timezone: 'Europe/Berlin' };
    const page = await openPanel(browser, server.url, {
      locale: 'ar',
      host: { stats: localStats, config: account(), auth: validAuth(), lastSyncAt: Date.now() - 7_200_000 },
    });
    await expect.poll(() => page.locator('.section-title').count()).toBe(3);
    expect(await page.locator('.section-title').allTextContents()).toEqual(['المُجمِّعات', 'أبرز المستودعات', 'النماذج']);
    expect(await page.locator('.section-title').first().evaluate((e) => getComputedStyle(e).textTransform)).toBe('none');
    expect(await page.locator('.hero .label').evaluate((e) => getComputedStyle(e).letterSpacing)).toBe('normal');
    expect(await text(page, '.hero .value')).toMatch(/^[\d.]+[KM]$/);
    expect(await text(page, '.footer .status')).toMatch(/^الحساب · تمت المزامنة في [٠-٩]/);
    await page.locator('.chart rect.hit').nth(29).hover();
    expect(squash(await text(page, '.chart-caption'))).toMatch(/[٠-٩].* · [\d.]+[KM]? توكن · \$[\d.]+$/);
    // Rows run from the right: the name sits right of the bar.
    const name = await page.locator('.row .name').first().boundingBox();
    const bar = await page.locator('.row .bar').first().boundingBox();
    expect(name!.x).toBeGreaterThan(bar!.x);
    await page.mouse.move(5, 620);
    await shot(page, 'dashboard-signed-in-ar');
    await done(page);
  });

  test('Arabic signed out', async () => {
    const page = await openPanel(browser, server.url, { locale: 'ar', host: { stats: localStats } });
    await expect.poll(() => text(page, '.hero .value')).toBe('1.23M');
    expect(squash(await text(page, '.hero .sub'))).toBe('1,234 طلب · الجلسات المحلية فقط');
    expect(squash(await text(page, '.signin'))).toBe('سجّل الدخول للسجل الكامل وجميع الأجهزة');
    await shot(page, 'dashboard-signed-out-ar');
    await done(page);
  });
});
