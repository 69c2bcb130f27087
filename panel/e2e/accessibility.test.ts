import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { answerAccount, codexWindow, craftedAccount, craftedOverview, errorsOf, launchBrowser, localStats, openPanel, serveDist, statsWithLimits } from './harness';

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  [browser, server] = await Promise.all([launchBrowser(), serveDist()]);
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const collectorConfig = JSON.stringify({
  endpoint: 'https://ingest.example.test/ingest',
  sources: [
    { name: 'Work', tool: 'claude_code', dir: '~/.claude', token: 'tok_live_ABCDEFGH12345678wxyz' },
    { name: '', tool: 'codex', dir: '~/.codex', token: '' },
  ],
});

/** Serious and critical violations axe finds in the page as it stands. */
async function violations(page: Page): Promise<string[]> {
  // Evaluated, not added as a script: the page's policy refuses inline scripts.
  await page.evaluate(axeSource);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run: (context: unknown, options: unknown) => Promise<any> } }).axe;
    const result = await axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v: any) => v.impact === 'serious' || v.impact === 'critical')
      .map((v: any) => `${v.id} (${v.impact}): ${v.nodes.map((n: any) => n.target.join(' ')).join(', ')}`);
  });
  return found;
}

// Amber and red are the faintest figures the limits show, a reset window the emptiest bar.
const limitStats = () => {
  const now = Date.now();
  return statsWithLimits(now, { codex: [codexWindow(now, 300, 88, 3_600_000), codexWindow(now, 10_080, 97, 90_000_000), codexWindow(now, 45, 50, -60_000)] });
};

const states = [
  { name: 'dashboard signed out', signedIn: false, settings: false },
  { name: 'dashboard signed out with limits', signedIn: false, settings: false, limits: true },
  { name: 'dashboard signed in, a machine chosen', signedIn: true, settings: false },
  { name: 'settings signed out', signedIn: false, settings: true },
  { name: 'settings signed in', signedIn: true, settings: true },
];

describe('axe finds nothing serious', () => {
  test.each(states.flatMap((s) => (['en', 'ar'] as const).map((locale) => [s.name, locale, s] as const)))('%s (%s)', async (_, locale, state) => {
    const page = await openPanel(browser, server.url, {
      locale,
      host: state.signedIn
        ? { stats: localStats, config: craftedAccount, auth: { sessionId: 's', token: 't', exp: 4_102_444_800 }, collectorConfig, lastSyncAt: Date.now() - 7 * 60_000 }
        : { stats: 'limits' in state ? limitStats() : localStats, collectorConfig },
      beforeGoto: state.signedIn ? (p) => answerAccount(p, locale, () => craftedOverview(2e6, false)) : undefined,
    });
    if (state.signedIn) {
      await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
      // Dimmed rows are the faintest text the dashboard shows.
      await page.locator('button.row.clickable').first().click();
      await expect.poll(() => page.locator('.clickable.dimmed').count()).toBe(1);
      await page.mouse.move(5, 630);
    } else {
      await expect.poll(() => page.locator('.hero .value').textContent()).toBe('1.23M');
    }
    if (state.settings) {
      await page.locator('.gear').click();
      await page.locator('.source').first().waitFor();
    }
    expect(await violations(page)).toEqual([]);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
