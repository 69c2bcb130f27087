import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import {
  answerAccount,
  claudeBlock,
  codexWindow,
  craftedAccount,
  craftedOverview,
  errorsOf,
  launchBrowser,
  localStats,
  openPanel,
  serveDist,
  shot,
  statsWithLimits,
} from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), serveDist()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const min = 60_000;
const hour = 60 * min;
/** Monday 21 December 2026, 08:00 in Berlin, the pages' zone: the page's
 *  clock stands there until a test moves it. */
const now = Date.UTC(2026, 11, 21, 7, 0);

const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

async function open(stats: unknown, options: { locale?: 'en' | 'ar'; signedIn?: boolean; colorScheme?: 'light' | 'dark' } = {}) {
  const page = await openPanel(browser, server.url, {
    locale: options.locale,
    colorScheme: options.colorScheme,
    pausedClock: now,
    host: options.signedIn
      ? { stats, config: craftedAccount, auth: { sessionId: 's', token: 't', exp: 4_102_444_800 } }
      : { stats },
    beforeGoto: options.signedIn ? (p) => answerAccount(p, options.locale ?? 'en', () => craftedOverview(2e6, false)) : undefined,
  });
  await expect.poll(() => page.locator('.hero .value').textContent()).not.toBe('…');
  return page;
}

/** What each Codex bar says: its visible line and what it tells assistive technology. */
const bars = (page: Page) =>
  page.locator('.limit.codex').evaluateAll((limits) =>
    limits.map((limit) => {
      const bar = limit.querySelector('[role="progressbar"]')!;
      const track = bar.getBoundingClientRect();
      const fill = bar.querySelector('.fill')!.getBoundingClientRect();
      return {
        text: limit.querySelector('.limit-head')!.textContent!.replace(/\s+/g, ' ').trim(),
        name: bar.getAttribute('aria-label'),
        now: bar.getAttribute('aria-valuenow'),
        range: `${bar.getAttribute('aria-valuemin')}–${bar.getAttribute('aria-valuemax')}`,
        valueText: bar.getAttribute('aria-valuetext')!.replace(/\s+/g, ' '),
        share: Math.round((fill.width / track.width) * 1000) / 1000,
        colour: getComputedStyle(bar.querySelector('.fill')!).backgroundColor,
        numColour: getComputedStyle(limit.querySelector('.limit-num')!).color,
      };
    }),
  );

const blockText = (page: Page) => page.locator('.limit.claude .limit-head').evaluate((e) => {
  const visible = [e.querySelector('.limit-name')!.textContent, e.querySelector('.limit-figures')!.textContent];
  return { visible: visible.map((t) => t!.replace(/\s+/g, ' ').trim()), spoken: e.querySelector('.visually-hidden')!.textContent };
});

async function done(page: Page) {
  expect(errorsOf(page)).toEqual([]);
  await page.context().close();
}

const mint = 'rgb(127, 215, 188)';
const amber = 'rgb(232, 199, 106)';
const red = 'rgb(242, 166, 166)';
const plainText = 'rgb(232, 240, 236)';

describe('limits', () => {
  test.each(['en', 'ar'] as const)("Claude Code's own windows sit over its estimated block (%s)", async (locale) => {
    const stats = statsWithLimits(now, {
      claudeWindows: [codexWindow(now, 300, 83, 2.5 * hour), codexWindow(now, 10_080, 41, 30 * hour)],
      codex: [codexWindow(now, 10_080, 12, 25 * hour)],
    });
    const page = await open(stats, { locale });
    const kinds = await page.locator('.limits .limit').evaluateAll((limits) => limits.map((l) => [...l.classList].find((c) => ['codex', 'claude-window', 'claude'].includes(c))));
    expect(kinds).toEqual(['codex', 'claude-window', 'claude-window', 'claude']);
    const names = await page.getByRole('progressbar').evaluateAll((bars) => bars.map((b) => b.getAttribute('aria-label')));
    const labels = locale === 'en' ? ['5-hour', 'Weekly'] : ['نافذة 5\u00a0س', 'أسبوعي'];
    expect(names).toEqual([`Codex · ${labels[1]}`, `Claude Code · ${labels[0]}`, `Claude Code · ${labels[1]}`]);
    // Past 80 % the bar turns amber, as Codex's do.
    const first = page.locator('.limit.claude-window').first();
    expect(await first.evaluate((e) => e.classList.contains('level-high'))).toBe(true);
    expect(await first.locator('.limit-num').textContent()).toBe('83%');
    if (locale === 'en') expect(squash(await first.locator('.limit-head').textContent())).toBe('5-hour · resets in 2 h 30 min 83%');
    await shot(page, `limits-claude-windows-${locale}`);
    await done(page);
  });

  test('Codex only: one bar per window, in order, with its share and when it resets', async () => {
    const page = await open(statsWithLimits(now, { claude: null }));
    expect(await page.locator('.limits .section-title').textContent()).toBe('Limits');
    expect(await page.getByRole('region', { name: 'Limits' }).count()).toBe(1);
    expect(await bars(page)).toEqual([
      { text: '5-hour · resets in 2 h 10 min 42.5%', name: 'Codex · 5-hour', now: '42.5', range: '0–100', valueText: '42.5% used · resets in 2 h 10 min', share: 0.425, colour: mint, numColour: plainText },
      { text: 'Weekly · resets Tue 09:00 12%', name: 'Codex · Weekly', now: '12', range: '0–100', valueText: '12% used · resets Tue 09:00', share: 0.12, colour: mint, numColour: plainText },
    ]);
    expect(await page.getByRole('img', { name: 'Codex' }).count()).toBe(2);
    expect(await page.locator('.limit.claude').count()).toBe(0);
    await shot(page, 'limits-codex-en');
    await done(page);
  });

  test('Claude Code only: the block\'s tokens, their projection to its end, and when that is', async () => {
    const page = await open(statsWithLimits(now, { codex: [] }));
    expect(await page.locator('.limits .section-title').textContent()).toBe('Limits');
    expect(await page.getByRole('progressbar').count()).toBe(0);
    expect(await blockText(page)).toEqual({
      visible: ['5-hour block · ends in 3 h', '1.23M → 2.7M'],
      spoken: '1.23M tokens so far, about 2.7M by its end',
    });
    expect(await page.getByRole('img', { name: 'Claude Code' }).count()).toBe(1);
    await shot(page, 'limits-claude-en');
    await done(page);
  });

  test.each([false, true])('both tools sit between the hero and the chart (signed in: %s)', async (signedIn) => {
    const page = await open(statsWithLimits(now), { signedIn });
    if (signedIn) await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(4);
    const box = async (selector: string) => (await page.locator(selector).boundingBox())!;
    const [hero, limits, chart] = [await box('.hero'), await box('.limits'), await box('.chart')];
    expect(hero.y + hero.height).toBeLessThanOrEqual(limits.y);
    expect(limits.y + limits.height).toBeLessThanOrEqual(chart.y);
    expect(await page.getByRole('progressbar').count()).toBe(2);
    expect(await page.locator('.limit.claude').count()).toBe(1);
    // Signed in the figures are still this machine's own.
    expect((await bars(page))[0].text).toBe('5-hour · resets in 2 h 10 min 42.5%');
    await shot(page, `limits-both-${signedIn ? 'signed-in' : 'signed-out'}-en`);
    await done(page);
  });

  test.each([
    ['no limits seen', statsWithLimits(now, { codex: [], claude: null })],
    ['an older collector without the member', localStats],
  ])('nothing at all, not even the heading, with %s', async (_, stats) => {
    const page = await open(stats);
    expect(await page.locator('.limits').count()).toBe(0);
    expect(await page.getByText('Limits').count()).toBe(0);
    expect(await page.locator('.chart').count()).toBe(1);
    await done(page);
  });

  test('a passed window shows 0 % and says it has reset', async () => {
    const stats = statsWithLimits(now, { codex: [codexWindow(now, 300, 64, -5 * min), codexWindow(now, 10_080, 31, 50 * hour)], claude: null });
    const page = await open(stats);
    const [passed, week] = await bars(page);
    expect(passed).toMatchObject({ text: '5-hour · has reset 0%', now: '0', valueText: '0% used · has reset', share: 0, colour: mint });
    expect(week.text).toBe('Weekly · resets Wed 10:00 31%');
    await done(page);
  });

  test('while the panel stays open the countdown runs on, the window resets and the block ends', async () => {
    const stats = statsWithLimits(now, { codex: [codexWindow(now, 300, 97, 12 * min), codexWindow(now, 10_080, 12, 24 * hour + 30 * min)] });
    const page = await open(stats);
    expect((await bars(page)).map((b) => b.text)).toEqual(['5-hour · resets in 12 min 97%', 'Weekly · resets Tue 08:30 12%']);
    // The collector is not asked again meanwhile: the page's own clock moves the words.
    await page.evaluate(() => (window as any).__host.set({ fail: { get_stats: 'busy' } }));
    await page.clock.runFor(10 * min);
    await expect.poll(async () => (await bars(page))[0].text).toBe('5-hour · resets in 2 min 97%');
    expect(squash(await page.locator('.limit.claude .limit-name').textContent())).toBe('5-hour block · ends in 2 h 50 min');
    await page.clock.runFor(3 * min);
    await expect.poll(async () => (await bars(page))[0]).toMatchObject({ text: '5-hour · has reset 0%', now: '0', share: 0, colour: mint });
    // Within a day now: the weekly window counts down too.
    await page.clock.runFor(20 * min);
    await expect.poll(async () => (await bars(page))[1].text).toBe('Weekly · resets in 23 h 57 min 12%');
    await page.clock.runFor(3 * hour);
    await expect.poll(() => page.locator('.limit.claude').count()).toBe(0);
    expect(await page.locator('.limits').count()).toBe(1);
    await done(page);
  });

  test('amber above 80 %, red above 95 %, in the bar and in its figure', async () => {
    const codex = [80, 80.5, 95, 95.5].map((p) => codexWindow(now, 300, p, hour));
    const page = await open(statsWithLimits(now, { codex, claude: null }));
    expect((await bars(page)).map((b) => [b.text.split(' ').at(-1), b.colour, b.numColour])).toEqual([
      ['80%', mint, plainText],
      ['80.5%', amber, amber],
      ['95%', amber, amber],
      ['95.5%', red, red],
    ]);
    await shot(page, 'limits-amber-red-en');
    await done(page);
  });

  test('Arabic: right to left, the bars growing from the right, the arrow pointing on', async () => {
    const page = await open(statsWithLimits(now, { codex: [codexWindow(now, 300, 42.5, 130 * min), codexWindow(now, 10_080, 88, 25 * hour)] }), { locale: 'ar' });
    expect(await page.locator('html').getAttribute('dir')).toBe('rtl');
    expect(await page.locator('.limits .section-title').textContent()).toBe('الحدود');
    const [five, week] = await bars(page);
    expect(five).toMatchObject({ text: 'نافذة 5 س · يُعاد ضبطه بعد 2 س 10 د 42.5%', valueText: 'استُخدم 42.5% · يُعاد ضبطه بعد 2 س 10 د' });
    expect(week).toMatchObject({ text: 'أسبوعي · يُعاد ضبطه الثلاثاء ٠٩:٠٠ 88%', colour: amber });
    const edges = await page.locator('.limit-bar').first().evaluate((bar) => {
      const track = bar.getBoundingClientRect();
      const fill = bar.querySelector('.fill')!.getBoundingClientRect();
      return { right: Math.round(track.right - fill.right), left: Math.round(fill.left - track.left) };
    });
    expect(edges.right).toBe(0);
    expect(edges.left).toBeGreaterThan(100);
    // The name starts at the right, the figure sits at the left.
    const name = (await page.locator('.limit.codex .limit-name').first().boundingBox())!;
    const figure = (await page.locator('.limit.codex .limit-num').first().boundingBox())!;
    expect(figure.x + figure.width).toBeLessThan(name.x);
    expect(await blockText(page)).toEqual({
      visible: ['فترة 5 ساعات · تنتهي بعد 3 س', '1.23M → 2.7M'],
      spoken: '1.23M توكن حتى الآن، ونحو 2.7M عند نهايتها',
    });
    // Read right to left, the arrow points from what was used to what is coming.
    const [used, arrow, projected] = await page.locator('.limit-figures > *').evaluateAll((parts) =>
      parts.map((p) => ({ x: p.getBoundingClientRect().x, transform: getComputedStyle(p).transform })),
    );
    expect(used.x).toBeGreaterThan(projected.x);
    expect(arrow.transform).toBe('matrix(-1, 0, 0, 1, 0, 0)');
    await shot(page, 'limits-both-ar');
    await done(page);
  });

  test('a light desktop leaves the card and its bars as they are', async () => {
    const look = async (colorScheme: 'light' | 'dark') => {
      const page = await open(statsWithLimits(now), { colorScheme });
      const colours = await page.locator('.limits, .limits *').evaluateAll((all) =>
        all.map((e) => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor].join(' ')),
      );
      const panel = await page.locator('.panel').evaluate((e) => getComputedStyle(e).backgroundColor);
      await done(page);
      return { colours, panel };
    };
    const light = await look('light');
    expect(light.panel).toBe('rgb(10, 12, 15)');
    expect(light).toEqual(await look('dark'));
  });
});
