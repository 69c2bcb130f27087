// Every state of the panel, in both languages, as screenshots in one folder
// (`npm run gallery`; PANEL_GALLERY names another folder). Not a test: it
// waits for each state to be on screen and photographs it, so that a person
// can look at them all side by side.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { startService } from '../dev/service.mjs';
import {
  answerAccount,
  claudeBlock,
  codexWindow,
  craftedAccount,
  craftedOverview,
  craftedUrl,
  hugeStats,
  launchBrowser,
  localStats,
  openPanel,
  pricedStats,
  serveDist,
  statsWithLimits,
  unpricedDays,
} from './harness';

const here = new URL('.', import.meta.url).pathname;
const out = process.env.PANEL_GALLERY ?? join(here, '..', '..', 'build', 'panel', 'gallery');

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
let standIn: Awaited<ReturnType<typeof startService>>;

beforeAll(async () => {
  [browser, server, standIn] = await Promise.all([launchBrowser(), serveDist(), startService()]);
  rmSync(out, { recursive: true, force: true });
  mkdirSync(out, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
  await standIn?.close();
});

const auth = () => ({ sessionId: 'sess', token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 });
const account = () => ({ webBase: standIn.url, convexUrl: standIn.url, profile: 'prod' });
const collectorConfig = (count: number) =>
  JSON.stringify({
    endpoint: 'https://ingest.example.test/ingest',
    sources: Array.from({ length: count }, (_, i) => ({
      name: ['Work', 'Codex', 'Personal laptop', 'Side project', 'Build server', 'A source with a rather long name'][i],
      tool: i % 2 ? 'codex' : 'claude_code',
      dir: i === 5 ? '/home/ada/projects/very/deeply/nested/folder/of/sessions' : i % 2 ? '~/.codex' : '~/.claude',
      token: i === 0 ? 'tok_live_ABCDEFGH12345678wxyz' : '',
    })),
  });

const days = (tokens: (i: number) => number) =>
  Array.from({ length: 30 }, (_, i) => ({
    day: new Date(Date.now() - (29 - i) * 86_400_000).toISOString().slice(0, 10),
    tokens: tokens(i),
  }));

const longStats = {
  ...localStats,
  bySource: [
    { name: 'A source with a name far too long to fit in its column', tool: 'claude_code', tokens: 2_000_000 },
    { name: 'مصدر باسم عربي طويل جدًا لا يتسع له العمود', tool: 'codex', tokens: 900_000 },
  ],
};

interface State {
  name: string;
  host: (locale: string) => Record<string, unknown>;
  width?: number;
  colorScheme?: 'light' | 'dark';
  /** Before the page loads: routes. */
  before?: (page: Page, locale: string) => Promise<unknown>;
  /** Brings the state about and waits until it is on screen. */
  show: (page: Page, locale: string) => Promise<void>;
}

const visible = (page: Page, selector: string) => page.locator(selector).first().waitFor();
const sections = (page: Page) => expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
const heroValue = (page: Page) => expect.poll(() => page.locator('.hero .value').textContent()).not.toBe('…');
const settingsWith = async (page: Page, selector: string) => {
  await page.locator('.gear').click();
  await visible(page, selector);
};

const hour = 3_600_000;
const limitsShown = (p: Page) => visible(p, '.limits');

const states: State[] = [
  { name: 'signed-out', host: () => ({ stats: localStats }), show: heroValue },
  { name: 'signed-out-loading', host: () => ({ stats: localStats, hold: ['get_stats'] }), show: (p) => visible(p, '.hero') },
  {
    name: 'signed-out-empty',
    host: () => ({ stats: { today: { tokens: 0, records: 0 }, days: days(() => 0), bySource: [], total: { tokens: 0 } } }),
    show: (p) => visible(p, '.row-empty'),
  },
  {
    name: 'signed-out-no-collector',
    host: () => ({ fail: { get_stats: 'failed to run collector: No such file or directory (os error 2)' } }),
    show: (p) => visible(p, '.error'),
  },
  { name: 'signed-out-not-json', host: () => ({ stats: 'warning: cache rebuilt\n' }), show: (p) => visible(p, '.error') },
  {
    name: 'signed-out-waiting-for-browser',
    host: () => ({ stats: localStats, hold: ['sign_in'] }),
    show: async (p, locale) => {
      await heroValue(p);
      await p.locator('.signin').first().click();
      await expect.poll(() => p.locator('.signin').first().textContent()).toContain(locale === 'ar' ? 'انتظار' : 'Waiting');
    },
  },
  { name: 'signed-out-unpriced', host: () => ({ stats: pricedStats(['house-model', 'other-model']) }), show: heroValue },
  { name: 'signed-out-not-priced', host: () => ({ stats: pricedStats(['house-model'], 0) }), show: heroValue },
  { name: 'signed-out-huge', host: () => ({ stats: hugeStats }), show: heroValue },
  { name: 'signed-out-long-names', host: () => ({ stats: longStats }), show: heroValue },
  { name: 'signed-out-narrow', width: 260, host: () => ({ stats: localStats }), show: heroValue },
  { name: 'signed-in', host: () => ({ stats: localStats, config: account(), auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }), show: sections },
  {
    name: 'signed-in-loading',
    host: () => ({ stats: localStats, config: craftedAccount, auth: auth() }),
    before: (page) => page.context().route(`${craftedUrl}/**`, () => new Promise(() => {})),
    show: (p) => visible(p, '.sync'),
  },
  {
    name: 'signed-in-chart-focus',
    host: () => ({ stats: localStats, config: account(), auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    show: async (p) => {
      await sections(p);
      // A day of the stand-in's model without a price, once its figures have come.
      const day = (await unpricedDays(standIn)).filter((i) => i < 29).at(-1) ?? 20;
      await p.locator('.chart rect.hit').nth(day).hover();
      await expect.poll(() => p.locator('.dashboard .section-title').first().textContent()).toContain('·');
      await expect.poll(() => p.locator('.chart-caption').textContent()).toMatch(/\+$/);
    },
  },
  {
    name: 'signed-in-machine-filter',
    host: () => ({ stats: localStats, config: account(), auth: auth() }),
    show: async (p) => {
      await sections(p);
      await p.locator('button.row.clickable').nth(1).click();
      // Every machine but the chosen one is dimmed.
      await expect.poll(() => p.locator('.clickable.selected').count()).toBe(1);
      await expect.poll(() => p.locator('.clickable:not(.selected):not(.dimmed)').count()).toBe(0);
      await p.mouse.move(5, 630);
    },
  },
  {
    name: 'signed-in-overview-failed',
    host: () => ({ stats: localStats, config: craftedAccount, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    before: (page) => page.context().route(`${craftedUrl}/**`, (route) => route.abort('internetdisconnected')),
    show: (p) => visible(p, '.error'),
  },
  {
    name: 'signed-in-syncing',
    host: () => ({ stats: localStats, config: account(), auth: auth(), hold: ['sync_now'] }),
    show: async (p) => {
      await sections(p);
      await expect.poll(() => p.locator('.sync').isDisabled()).toBe(false);
      await p.locator('.sync').click();
      await expect.poll(() => p.locator('.sync-label .spin').count()).toBe(1);
      await p.waitForFunction(() => getComputedStyle(document.querySelector('.sync-label')!).opacity === '1');
    },
  },
  {
    name: 'signed-in-long-error',
    host: () => ({
      stats: localStats,
      config: account(),
      auth: auth(),
      fail: {
        sync_now:
          'varnel: upload failed: HTTP 502 Bad Gateway from https://ingest.example.test/ingest after 3 attempts; ' +
          'the last response was: <html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center>' +
          '<hr><center>nginx/1.22.1</center></body></html> — records are kept and sent with the next sync',
      },
    }),
    show: async (p) => {
      await sections(p);
      await expect.poll(() => p.locator('.sync').isDisabled()).toBe(false);
      await p.locator('.sync').click();
      await visible(p, '.error');
      await expect.poll(() => p.locator('.sync').isDisabled()).toBe(false);
      await p.waitForFunction(() => getComputedStyle(document.querySelector('.sync-label')!).opacity === '1');
    },
  },
  {
    name: 'signed-in-huge',
    host: () => ({ stats: hugeStats, config: craftedAccount, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    before: (page, locale) => answerAccount(page, locale, () => craftedOverview(3.3e13, false)),
    show: sections,
  },
  {
    name: 'signed-in-long-names',
    host: () => ({ stats: localStats, config: craftedAccount, auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    before: (page, locale) => answerAccount(page, locale, () => craftedOverview(2e6, true)),
    show: async (p) => {
      await sections(p);
      await p.locator('button.row.clickable').first().click();
      await expect.poll(() => p.locator('.clickable.selected').count()).toBe(1);
      await p.mouse.move(5, 630);
    },
  },
  {
    name: 'signed-in-narrow',
    width: 260,
    host: () => ({ stats: localStats, config: account(), auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    show: sections,
  },
  {
    name: 'limits-codex',
    host: () => ({ stats: statsWithLimits(Date.now(), { claude: null }) }),
    show: limitsShown,
  },
  {
    name: 'limits-claude',
    host: () => ({ stats: statsWithLimits(Date.now(), { codex: [] }) }),
    show: limitsShown,
  },
  { name: 'limits-both', host: () => ({ stats: statsWithLimits(Date.now()) }), show: limitsShown },
  {
    name: 'limits-both-signed-in',
    host: () => ({ stats: statsWithLimits(Date.now()), config: account(), auth: auth(), lastSyncAt: Date.now() - 7 * 60_000 }),
    show: async (p) => {
      await limitsShown(p);
      await expect.poll(() => p.locator('.dashboard .section-title').count()).toBe(4);
    },
  },
  {
    name: 'limits-passed',
    host: () => {
      const now = Date.now();
      return { stats: statsWithLimits(now, { codex: [codexWindow(now, 300, 64, -hour), codexWindow(now, 10_080, 31, 75 * hour)], claude: null }) };
    },
    show: limitsShown,
  },
  {
    name: 'limits-amber-red',
    host: () => {
      const now = Date.now();
      return { stats: statsWithLimits(now, { codex: [codexWindow(now, 300, 86, 0.7 * hour), codexWindow(now, 10_080, 97.5, 30 * hour)] }) };
    },
    show: limitsShown,
  },
  {
    name: 'limits-narrow',
    width: 260,
    host: () => {
      const now = Date.now();
      return { stats: statsWithLimits(now, { codex: [codexWindow(now, 300, 42.5, 2.2 * hour), codexWindow(now, 10_080, 12, 100 * hour)], claude: { ...claudeBlock(now), tokens: 123_456_789, projected: 987_654_321 } }) };
    },
    show: limitsShown,
  },
  {
    // Claude Code's own windows from its status line, over the estimate.
    name: 'limits-claude-windows',
    host: () => {
      const now = Date.now();
      return {
        stats: statsWithLimits(now, {
          claudeWindows: [codexWindow(now, 300, 83, 2.4 * hour), codexWindow(now, 10_080, 41, 90 * hour)],
          codex: [codexWindow(now, 10_080, 12, 100 * hour)],
        }),
      };
    },
    show: limitsShown,
  },
  {
    name: 'limits-claude-windows-narrow',
    width: 260,
    host: () => {
      const now = Date.now();
      return { stats: statsWithLimits(now, { claudeWindows: [codexWindow(now, 300, 96.5, 0.5 * hour), codexWindow(now, 10_080, 81, 30 * hour)], codex: [] }) };
    },
    show: limitsShown,
  },
  { name: 'limits-light-desktop', colorScheme: 'light', host: () => ({ stats: statsWithLimits(Date.now()) }), show: limitsShown },
  {
    name: 'settings-alerts-budget',
    host: () => ({ stats: localStats, collectorConfig: collectorConfig(1), alerts: { enabled: true, dailyBudget: { usd: 25 } } }),
    show: async (p) => {
      await settingsWith(p, '.source');
      await p.locator('.budget-amount').scrollIntoViewIfNeeded();
    },
  },
  {
    name: 'settings-alerts-refused',
    width: 260,
    host: () => ({ stats: localStats, collectorConfig: collectorConfig(1), alerts: { enabled: true, dailyBudget: { tokens: 5000000 } } }),
    show: async (p) => {
      await settingsWith(p, '.source');
      await p.locator('.budget-amount').fill('-3');
      await p.locator('.budget-amount').press('Enter');
      await p.locator('.budget-amount').blur();
      await visible(p, '#budget-error');
    },
  },
  { name: 'settings-signed-out', host: () => ({ stats: localStats, collectorConfig: collectorConfig(2) }), show: (p) => settingsWith(p, '.source') },
  ...[0, 1, 6].map((count): State => ({
    name: `settings-${count}-sources`,
    host: () => ({ stats: localStats, config: account(), auth: auth(), collectorConfig: collectorConfig(count) }),
    show: (p) => settingsWith(p, '.config-actions'),
  })),
  {
    name: 'settings-6-sources-end',
    host: () => ({ stats: localStats, config: account(), auth: auth(), collectorConfig: collectorConfig(6) }),
    show: async (p) => {
      await settingsWith(p, '.config-actions');
      await p.locator('.save').focus();
      await p.keyboard.press('Shift+Tab');
      await p.keyboard.press('Tab');
    },
  },
  {
    name: 'settings-interval-refused',
    host: () => ({ stats: localStats, config: account(), auth: auth(), collectorConfig: collectorConfig(2) }),
    show: async (p) => {
      await settingsWith(p, '.source');
      await p.locator('input.num-input').fill('');
      await p.locator('input.num-input').press('Enter');
      await visible(p, '.settings .error, .settings .field-error');
    },
  },
  {
    name: 'settings-save-refused',
    host: () => ({
      stats: localStats,
      config: account(),
      auth: auth(),
      collectorConfig: collectorConfig(2),
      fail: { set_collector_config: 'could not write /home/ada/.varnel/config.json.tmp: Permission denied (os error 13)' },
    }),
    show: async (p) => {
      await settingsWith(p, '.source');
      await p.locator('.save').click();
      await visible(p, '.settings .error');
    },
  },
  {
    name: 'settings-saved',
    host: () => ({ stats: localStats, config: account(), auth: auth(), collectorConfig: collectorConfig(2) }),
    show: async (p, locale) => {
      await settingsWith(p, '.source');
      await p.locator('.save').click();
      await expect.poll(() => p.locator('.save').innerText()).toContain(locale === 'ar' ? 'تم الحفظ' : 'Saved');
    },
  },
  {
    name: 'settings-narrow',
    width: 260,
    host: () => ({ stats: localStats, config: account(), auth: auth(), collectorConfig: collectorConfig(2) }),
    show: (p) => settingsWith(p, '.source'),
  },
];

const shots: string[] = [];

test.each(states.flatMap((state) => (['en', 'ar'] as const).map((locale) => [`${state.name}.${locale}`, state, locale] as const)))(
  '%s',
  async (file, state, locale) => {
    standIn.state.user = { locale, timezone: 'Europe/Berlin' };
    const page = await openPanel(browser, server.url, {
      locale,
      host: state.host(locale),
      width: state.width,
      colorScheme: state.colorScheme,
      beforeGoto: state.before && ((p) => state.before!(p, locale)),
    });
    try {
      await state.show(page, locale);
      await page.screenshot({ path: join(out, `${file}.png`) });
      shots.push(file);
    } finally {
      await page.context().close();
    }
  },
);

afterAll(() => {
  // A contact sheet: every screenshot at a glance, English beside Arabic.
  const rows = states
    .map((s) => `<tr><th>${s.name}</th>${['en', 'ar'].map((l) => `<td><img src="${s.name}.${l}.png" width="${(s.width ?? 360)}"></td>`).join('')}</tr>`)
    .join('\n');
  writeFileSync(join(out, 'index.html'), `<!doctype html><meta charset="utf-8"><title>Panel gallery</title>
<style>body{background:#444;color:#eee;font:13px sans-serif}th{text-align:left;vertical-align:top;padding:8px}td{padding:8px;vertical-align:top}</style>
<table>${rows}</table>\n`);
});
