import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import {
  answerAccount,
  craftedAccount,
  craftedOverview,
  errorsOf,
  claudeBlock,
  codexWindow,
  hugeStats,
  launchBrowser,
  localStats,
  openPanel,
  serveDist,
  shot,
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

const auth = () => ({ sessionId: 'sess', token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 });
const collectorConfig = JSON.stringify({
  endpoint: 'https://ingest.example.test/a/very/long/path/to/the/ingest/endpoint',
  sources: [
    { name: 'A source with a rather long name indeed', tool: 'claude_code', dir: '/home/ada/projects/very/deeply/nested/sessions', token: 'tok_live_ABCDEFGH12345678wxyz' },
    { name: 'Codex', tool: 'codex', dir: '~/.codex', token: '' },
  ],
});

/**
 * Everything that breaks the card: a box that sticks out of the panel, a
 * container wider than itself, a figure cut short, two controls on top of
 * each other.
 */
function faults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const found: string[] = [];
    // Not .rows: clickable rows reach past their list on purpose, into the
    // dashboard's padding.
    const panel = document.querySelector('.panel')!.getBoundingClientRect();
    const name = (e: Element) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')}`;
    for (const e of document.querySelectorAll('.panel, .header, .brand, .header-actions, .dashboard, .hero, .row, .limit-head, .limit-name, .footer, .actions, .settings, .source-head, .token-wrap, .config-actions, .lang-row')) {
      if (e.scrollWidth > e.clientWidth + 1) found.push(`${name(e)} is ${e.scrollWidth - e.clientWidth}px wider than itself`);
    }
    const controls = [...document.querySelectorAll('.panel button, .panel input, .panel select, .panel a, .row .num, .limit-num, .hero .value')].filter(
      (e) => (e as HTMLElement).offsetParent !== null,
    );
    for (const e of controls) {
      const r = e.getBoundingClientRect();
      if (r.left < panel.left - 0.5 || r.right > panel.right + 0.5) found.push(`${name(e)} leaves the panel`);
    }
    for (const e of document.querySelectorAll('.row .num, .limit-num, .hero .value')) {
      if (e.scrollWidth > e.clientWidth + 1) found.push(`${name(e)} "${e.textContent}" is cut`);
    }
    // Header controls, the brand's name and the dev badge never overlap.
    const header = [...document.querySelectorAll('.brand-name, .dev, .header-actions > *')].map((e) => [e, e.getBoundingClientRect()] as const);
    for (let i = 0; i < header.length; i++) {
      for (let j = i + 1; j < header.length; j++) {
        const [a, ra] = header[i];
        const [b, rb] = header[j];
        if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5) found.push(`${name(a)} overlaps ${name(b)}`);
      }
    }
    return found;
  });
}

interface Scene {
  name: string;
  host: () => Record<string, unknown>;
  overview?: () => unknown;
  settings?: boolean;
}

const hugeLimits = () => {
  const now = Date.now();
  return {
    ...hugeStats,
    limits: {
      codex: [codexWindow(now, 300, 99.96, 23.9 * 3_600_000), codexWindow(now, 10_080, 87.25, 5.9 * 86_400_000), codexWindow(now, 17, 1e3, null)],
      claude: { ...claudeBlock(now), tokens: 9.99e14, projected: 1.2e15 },
    },
  };
};

const scenes: Scene[] = [
  { name: 'signed out, huge figures and long names', host: () => ({ stats: hugeStats }) },
  { name: 'signed out, limits with huge figures and long waits', host: () => ({ stats: hugeLimits() }) },
  {
    name: 'signed in, huge figures',
    host: () => ({ stats: hugeStats, config: craftedAccount, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    overview: () => craftedOverview(3.3e13, false),
  },
  {
    name: 'signed in, long names, a machine chosen',
    host: () => ({ stats: localStats, config: { ...craftedAccount, profile: 'dev' }, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    overview: () => craftedOverview(2e6, true),
  },
  { name: 'settings', host: () => ({ stats: localStats, config: craftedAccount, auth: auth(), collectorConfig }), overview: () => craftedOverview(2e6, false), settings: true },
];

describe('nothing sticks out', () => {
  test.each(scenes.flatMap((scene) => [260, 360].flatMap((width) => (['en', 'ar'] as const).map((locale) => [scene.name, width, locale, scene] as const))))(
    '%s at %i px (%s)',
    async (_, width, locale, scene) => {
      const page = await openPanel(browser, server.url, {
        locale,
        width,
        host: scene.host(),
        beforeGoto: scene.overview && ((p) => answerAccount(p, locale, scene.overview!)),
      });
      if (scene.overview) await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
      else await expect.poll(() => page.locator('.hero .value').textContent()).toBe('1000T');
      if (scene.name.includes('chosen')) {
        await page.locator('button.row.clickable').first().click();
        await expect.poll(() => page.locator('.clickable.selected').count()).toBe(1);
        // The long name is in the label, cut, and whole in its tooltip.
        const label = page.locator('.hero .label');
        expect(await label.getAttribute('title')).toContain('an-extremely-long-machine-name-that-goes-on.example.internal');
      }
      if (scene.settings) {
        await page.locator('.gear').click();
        await page.locator('.source').first().waitFor();
      }
      expect(await faults(page)).toEqual([]);
      if (width === 260) await shot(page, `layout-${scene.name.replace(/\W+/g, '-')}-${width}-${locale}`);
      expect(errorsOf(page)).toEqual([]);
      await page.context().close();
    },
  );
});

describe('long model names', () => {
  test.each(['en', 'ar'] as const)('a narrow row gives the name more room than the bar, and the whole name to a tooltip (%s)', async (locale) => {
    const overview = () => {
      const o = craftedOverview(2e6, false);
      o.models = [
        { model: 'a', pretty: 'Claude Opus 4.5', tool: 'claude_code', tokens: 1.2e6 },
        { model: 'b', pretty: 'Claude Opus 4.1', tool: 'claude_code', tokens: 0.5e6 },
        { model: 'c', pretty: 'Claude Sonnet 4.5 (extended context, 1M tokens, preview)', tool: 'claude_code', tokens: 0.3e6 },
      ];
      return o;
    };
    const page = await openPanel(browser, server.url, {
      locale,
      width: 260,
      host: { stats: localStats, config: craftedAccount, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 },
      beforeGoto: (p) => answerAccount(p, locale, overview),
    });
    await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
    const rows = await page.locator('.row').evaluateAll((rows) =>
      rows
        .map((row) => {
          const name = row.querySelector('.name') as HTMLElement;
          // With the assistant's mark, the words are a label of their own.
          const words = (name.querySelector('.label') ?? name) as HTMLElement;
          return {
            text: name.textContent!.trim(),
            whole: words.scrollWidth <= words.clientWidth + 1,
            nameWidth: name.getBoundingClientRect().width,
            barWidth: row.querySelector('.bar')!.getBoundingClientRect().width,
            title: name.getAttribute('title'),
            label: row.getAttribute('aria-label'),
          };
        })
        .filter((r) => r.text.startsWith('Claude ')),
    );
    expect(rows.map((r) => r.text)).toEqual(['Claude Opus 4.5', 'Claude Opus 4.1', 'Claude Sonnet 4.5 (extended context, 1M tokens, preview)']);
    expect(rows.slice(0, 2).map((r) => r.whole)).toEqual([true, true]);
    for (const r of rows) {
      expect(r.nameWidth).toBeGreaterThan(r.barWidth);
      expect(r.title).toBe(r.text);
      expect(r.label?.startsWith(`${r.text}: `)).toBe(true);
    }
    await shot(page, `layout-long-model-names-260-${locale}`);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});

describe('the panel\'s height is used', () => {
  test.each(['en', 'ar'] as const)('signed out, the chart is taller and sign-in sits just above the footer (%s)', async (locale) => {
    const page = await openPanel(browser, server.url, { locale, host: { stats: localStats } });
    await expect.poll(() => page.locator('.hero .value').textContent()).toBe('1.23M');
    const signIn = (await page.locator('.signin').boundingBox())!;
    const footer = (await page.locator('.footer').boundingBox())!;
    // No more than the panel's own spacing between the card and the footer.
    expect(footer.y - (signIn.y + signIn.height)).toBeLessThanOrEqual(20);
    expect((await page.locator('.chart svg').boundingBox())!.height).toBeGreaterThanOrEqual(110);
    await shot(page, `dashboard-signed-out-height-${locale}`);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
