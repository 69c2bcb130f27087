import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { errorsOf, hostCalls, launchBrowser, localStats, openPanel, serveDist, shot } from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
const open = (options: Parameters<typeof openPanel>[2] = {}) => openPanel(browser, server.url, options);
const signedIn = { sessionId: 'sess', token: 'tok', exp: 4_102_444_800 };

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), serveDist()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function done(page: Page) {
  expect(errorsOf(page)).toEqual([]);
  await page.context().close();
}

describe('frame', () => {
  test("the page runs under the app's policy, which refuses anywhere else and is heard doing so", async () => {
    // Every other page test then proves that nothing the page does is refused.
    const page = await open({ host: { stats: localStats } });
    await page.evaluate(async () => {
      document.body.append(Object.assign(document.createElement('iframe'), { src: location.href }));
      await fetch('http://127.0.0.1:1/elsewhere').catch(() => undefined);
    });
    const refused = (directive: string) => errorsOf(page).some((e) => e.includes(directive));
    await expect.poll(() => ['connect-src', 'frame-src'].filter(refused)).toEqual(['connect-src', 'frame-src']);
    errorsOf(page).length = 0;
    await done(page);
  });

  test('signed out: brand, gear and quit, no sync button, "local only" without an age', async () => {
    const page = await open({ host: { stats: localStats, lastSyncAt: Date.now() - 5_000 } });
    await expect.poll(() => page.locator('.footer .status').textContent()).toBe('local only');
    expect(await page.title()).toBe('Brindlewick');
    expect(await page.locator('.brand').textContent()).toContain('Brindlewick');
    expect(await page.locator('.dev').count()).toBe(0);
    expect(await page.locator('.sync').count()).toBe(0);
    expect(await page.locator('.gear').getAttribute('title')).toBe('Settings');
    expect(await page.locator('.quit').getAttribute('title')).toBe('Quit Brindlewick');
    expect(await page.locator('.footer a').count()).toBe(0);
    await shot(page, 'frame-signed-out-en');
    await page.locator('.quit').click();
    await expect.poll(async () => (await hostCalls(page)).map((c) => c.name)).toContain('quit');
    await done(page);
  });

  test.each([
    ['dev', 1],
    ['Dev', 0],
    ['prod', 0],
  ])('profile %s shows %i dev badge', async (profile, count) => {
    const page = await open({ host: { config: { webBase: 'http://127.0.0.1:9', convexUrl: 'http://127.0.0.1:9', profile } } });
    await page.waitForFunction(() => document.querySelector('.header'));
    await expect.poll(() => page.locator('.dev').count()).toBe(count);
    if (count) expect(await page.locator('.dev').textContent()).toBe('dev');
    await done(page);
  });

  test('signed in: sync button, account age, dashboard link and sign-out', async () => {
    const page = await open({ host: { auth: signedIn, stats: localStats, lastSyncAt: Date.now() - 5 * 60_000 } });
    await expect.poll(() => page.locator('.footer .status').textContent()).toBe('account · synced 5m ago');
    expect(await page.locator('.sync').textContent()).toContain('Sync now');
    const link = page.locator('.footer a');
    expect(await link.textContent()).toBe('Dashboard ↗');
    expect(await link.getAttribute('target')).toBe('_blank');
    expect(await link.getAttribute('rel')).toBe('noopener');
    // The web base of the host's configuration, whichever service that is.
    const { webBase } = await page.evaluate(() => (window as any).brindlewick.invoke('get_config'));
    expect(await link.getAttribute('href')).toBe(`${webBase}/dashboard`);
    // Nothing answers at the backend address, so the error line names the network.
    await expect.poll(() => page.locator('.error').textContent()).toBe(
      "Can't reach the server — check your connection and try again.",
    );
    await shot(page, 'frame-signed-in-en');
    await page.locator('.linkish').click();
    await expect.poll(() => page.locator('.footer .status').textContent()).toBe('local only');
    expect(await page.locator('.sync').count()).toBe(0);
    await done(page);
  });

  test('the sync button is disabled while loading and while syncing', async () => {
    const page = await open({ host: { auth: signedIn, stats: localStats, hold: ['last_sync_at', 'sync_now'] } });
    const button = page.locator('.sync');
    await button.waitFor();
    expect(await button.isDisabled()).toBe(true);
    expect(await page.locator('.sync-wrap').getAttribute('class')).toContain('busy');
    expect(await button.evaluate((b) => getComputedStyle(b).opacity)).toBe('0.55');
    await page.evaluate(() => (window as any).__host.release('last_sync_at'));
    await expect.poll(() => button.isDisabled()).toBe(false);
    expect(await page.locator('.sync-wrap').getAttribute('class')).not.toContain('busy');

    await button.click();
    await expect.poll(() => page.locator('.sync-label').textContent()).toContain('Syncing…');
    expect(await page.locator('.sync-label .spin svg').count()).toBe(1);
    expect(await button.isDisabled()).toBe(true);
    await shot(page, 'frame-syncing-en');
    await page.evaluate(() => (window as any).__host.release('sync_now'));
    // The refresh after the sync asks for the sync time again: a release
    // before that call is held would let nothing through.
    await expect.poll(async () => (await hostCalls(page)).filter((c) => c.name === 'last_sync_at')).toHaveLength(2);
    await page.evaluate(() => (window as any).__host.release('last_sync_at'));
    await expect.poll(() => page.locator('.sync-label').textContent()).toContain('Sync now');
    const calls = (await hostCalls(page)).map((c) => c.name);
    expect(calls.filter((n) => n === 'sync_now')).toHaveLength(1);
    await done(page);
  });

  test('background sync events drive the button and the error line', async () => {
    const page = await open({ host: { auth: signedIn, stats: localStats, config: { webBase: 'http://127.0.0.1:9', convexUrl: 'http://127.0.0.1:9', profile: 'prod' } } });
    await expect.poll(() => page.locator('.sync').isDisabled()).toBe(false);
    await page.evaluate(() => (window as any).__host.emit('sync-state', 'started'));
    await expect.poll(() => page.locator('.sync-label').textContent()).toContain('Syncing…');
    await page.evaluate(() => (window as any).__host.emit('sync-state', 'error'));
    await expect.poll(() => page.locator('.error').textContent()).toBe('Background sync failed — check settings.');
    await expect.poll(() => page.locator('.sync-label').textContent()).toContain('Sync now');
    await done(page);
  });

  test('the sync button springs when pressed and flips one label out before the next comes in', async () => {
    const page = await open({ host: { auth: signedIn, stats: localStats } });
    const button = page.locator('.sync');
    await expect.poll(() => button.isDisabled()).toBe(false);

    const box = (await button.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await expect.poll(() => button.evaluate((b) => getComputedStyle(b).scale)).toBe('0.95');
    await page.mouse.move(5, 600);
    await expect.poll(() => button.evaluate((b) => getComputedStyle(b).scale)).toMatch(/^(1|none)$/);
    await page.mouse.up();

    // A background sync starts. The flip's animations are held at chosen
    // moments and read there, so a busy machine that drops frames cannot
    // skip the moment the test is about.
    const { leaving, arriving, settled } = await page.evaluate(async () => {
      const label = document.querySelector('.sync-label') as HTMLElement;
      const until = async (condition: () => boolean) => {
        while (!condition()) await new Promise((r) => setTimeout(r, 0));
      };
      const read = () => {
        const spin = label.querySelector('.spin');
        return {
          text: label.textContent!.trim(),
          opacity: Number(getComputedStyle(label).opacity),
          transform: getComputedStyle(label).transform,
          spinScale: spin ? getComputedStyle(spin).scale : null,
        };
      };
      (window as any).__host.emit('sync-state', 'started');
      await until(() => label.getAnimations().length > 0);
      const leavingAnimations = label.getAnimations();
      for (const a of leavingAnimations) {
        a.pause();
        a.currentTime = 150;
      }
      const leaving = read();
      for (const a of leavingAnimations) a.finish();
      await until(() => label.textContent!.includes('Syncing…') && label.getAnimations().length > 0);
      const spin = label.querySelector('.spin');
      const entering = [...label.getAnimations(), ...(spin ? spin.getAnimations() : [])];
      for (const a of entering) {
        a.pause();
        a.currentTime = 0;
      }
      const arriving = read();
      for (const a of entering) a.finish();
      await until(() => label.getAnimations().length === 0);
      return { leaving, arriving, settled: read() };
    });
    // The idle label had all but faded, turning away, while still the idle one...
    expect(leaving.text).not.toContain('Syncing…');
    expect(leaving.opacity).toBeLessThan(0.2);
    expect(leaving.transform).not.toBe('none');
    // ...then the busy one turned in, its spinner popping up from small.
    expect(arriving.text).toContain('Syncing…');
    expect(arriving.opacity).toBeLessThan(0.5);
    expect(Number(arriving.spinScale)).toBeLessThan(0.8);
    expect(settled.opacity).toBe(1);
    const spinner = page.locator('.spin .spinner');
    expect(await spinner.evaluate((e) => [getComputedStyle(e).animationName, getComputedStyle(e).animationDuration])).toEqual(['spin', '0.9s']);
    await done(page);
  });

  test('the gear opens the settings view and Back returns', async () => {
    const page = await open({ host: { stats: localStats } });
    await page.locator('.gear').click();
    const back = page.locator('.back');
    expect(await back.getAttribute('title')).toBe('Back');
    expect((await back.textContent())?.replace(/\s+/g, ' ').trim()).toBe('Back');
    await back.click();
    await page.locator('.gear').waitFor();
    expect(await page.locator('.back').count()).toBe(0);
    await done(page);
  });

  test('Arabic lays the panel out right to left', async () => {
    const page = await open({ locale: 'ar', host: { stats: localStats, auth: signedIn, lastSyncAt: Date.now() } });
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(['ar', 'rtl']);
    await expect.poll(() => page.locator('.footer .status').textContent()).toBe('الحساب · تمت المزامنة الآن');
    expect(await page.locator('.gear').getAttribute('title')).toBe('الإعدادات');
    // The brand sits at the right edge, the actions at the left.
    const brand = await page.locator('.brand').boundingBox();
    const gear = await page.locator('.gear').boundingBox();
    expect(brand!.x).toBeGreaterThan(gear!.x);
    await shot(page, 'frame-signed-in-ar');
    await done(page);
  });

  test.each([
    ['en', 'left'],
    ['ar', 'right'],
  ] as const)('%s: Back points towards the start, %s', async (locale, side) => {
    const page = await open({ locale, host: { stats: localStats } });
    await page.locator('.gear').click();
    // Where the chevron's tip lands on screen against its arms, after every
    // transform the page applies.
    const tip = await page.locator('.back .chev path').evaluate((path) => {
      const m = (path as SVGPathElement).getScreenCTM()!;
      const x = (px: number, py: number) => new DOMPoint(px, py).matrixTransform(m).x;
      return x(1.5, 5.5) < x(5.5, 1.5) ? 'left' : 'right';
    });
    expect(tip).toBe(side);
    // And the chevron sits on the start side of its label.
    const chev = (await page.locator('.back .chev').boundingBox())!;
    const label = (await page.locator('.back span').boundingBox())!;
    expect(chev.x < label.x ? 'left' : 'right').toBe(side);
    await done(page);
  });

  test('Arabic: the footer\'s age stays on one line, its figure with its unit', async () => {
    const page = await open({ locale: 'ar', host: { stats: localStats, auth: signedIn, lastSyncAt: Date.now() - 7 * 60_000 } });
    const status = page.locator('.footer .status');
    await expect.poll(() => status.textContent()).toBe('الحساب · تمت المزامنة قبل 7\u00a0د');
    const box = await status.evaluate((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.bottom))).size;
      return { lines, cut: e.scrollWidth > e.clientWidth };
    });
    expect(box).toEqual({ lines: 1, cut: false });
    await done(page);
  });
});
