import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { answerAccount, craftedAccount, craftedOverview, errorsOf, launchBrowser, localStats, openPanel, serveDist, shot } from './harness';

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
const sources = (count: number) =>
  JSON.stringify({
    endpoint: 'https://ingest.example.test/ingest',
    sources: Array.from({ length: count }, (_, i) => ({ name: `Source ${i + 1}`, tool: i % 2 ? 'codex' : 'claude_code', dir: '~/.claude', token: 'tok_live_ABCDEFGH12345678wxyz' })),
  });

async function signedIn(locale: 'en' | 'ar' = 'en', count = 2): Promise<Page> {
  return openPanel(browser, server.url, {
    locale,
    host: { stats: localStats, config: craftedAccount, auth: auth(), collectorConfig: sources(count) },
    beforeGoto: (p) => answerAccount(p, locale, () => craftedOverview(2e6, false)),
  });
}

async function done(page: Page) {
  expect(errorsOf(page)).toEqual([]);
  await page.context().close();
}

const focusedName = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim());

describe('keyboard', () => {
  test('the settings open with focus on Back; Escape closes them and focus returns to the gear', async () => {
    const page = await signedIn();
    await page.locator('.gear').focus();
    await page.keyboard.press('Enter');
    await page.locator('.source').first().waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains('back'))).toBe(true);
    // From deep inside the view too.
    await page.locator('input.num-input').focus();
    await page.keyboard.press('Escape');
    await page.locator('.dashboard').waitFor();
    expect(await page.locator('.settings').count()).toBe(0);
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains('gear'))).toBe(true);
    await done(page);
  });

  test.each(['en', 'ar'] as const)('the chart\'s days are reached by keyboard, one tab stop, named by their caption (%s)', async (locale) => {
    const page = await signedIn(locale);
    await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
    const options = page.locator('.chart [role=option]');
    expect(await options.count()).toBe(30);
    expect(await page.locator('.chart [role=option][tabindex="0"]').count()).toBe(1);
    // Tab from the control before the chart lands on today.
    await page.locator('.chart').evaluate((chart) => {
      const before = document.createElement('button');
      before.id = 'before-chart';
      chart.before(before);
    });
    await page.locator('#before-chart').focus();
    await page.keyboard.press('Tab');
    const caption = async () => (await page.locator('.chart-caption').textContent())!.replace(/\s+/g, ' ').trim();
    await expect.poll(() => focusedName(page)).toBe(await caption());
    expect(await options.nth(29).evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await caption()).toMatch(locale === 'en' ? /^\w+ \d+ · [\d.]+[KM] tokens · \$[\d.]+$/ : /توكن/);
    await shot(page, `chart-keyboard-${locale}`);

    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => options.nth(28).evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await focusedName(page)).toBe(await caption());
    await page.keyboard.press('Home');
    await expect.poll(() => options.nth(0).evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('ArrowLeft');
    expect(await options.nth(0).evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.press('End');
    await expect.poll(() => options.nth(29).evaluate((e) => e === document.activeElement)).toBe(true);
    // The rows follow the day the keyboard rests on, as they do for the pointer.
    await page.keyboard.press('ArrowLeft');
    await expect.poll(() => page.locator('.dashboard .section-title').first().textContent()).toContain('·');
    // Leaving and coming back lands on the day left.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    expect(await options.nth(28).evaluate((e) => e === document.activeElement)).toBe(true);
    await done(page);
  });

  test('no focus ring is cut: every control, tabbed to in turn, shows its whole ring', async () => {
    const page = await signedIn('en', 6);
    await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
    const cut: string[] = [];
    const walk = async (view: string) => {
      await page.locator('.brand-mark').evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
      const seen = new Set<string>();
      for (let step = 0; step < 80; step++) {
        await page.keyboard.press('Tab');
        const ring = await page.evaluate(() => {
          const e = document.activeElement as HTMLElement;
          if (!e || e === document.body) return null;
          const path = `${e.tagName}.${e.className}#${[...(e.parentElement?.children ?? [])].indexOf(e)}@${e.getBoundingClientRect().top + (e.closest('.settings, .dashboard')?.scrollTop ?? 0)}`;
          const style = getComputedStyle(e);
          const drawn = e.classList.contains('hit') ? document.querySelector('.chart .focus-ring') : null;
          const box = (drawn ?? e).getBoundingClientRect();
          const grow = drawn ? 0 : parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
          const r = { left: box.left - grow, right: box.right + grow, top: box.top - grow, bottom: box.bottom + grow };
          const clip = e.closest('.settings, .dashboard') ?? document.querySelector('.panel')!;
          const c = clip.getBoundingClientRect();
          const none = !drawn && style.outlineStyle === 'none';
          const inside = r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.top >= c.top - 0.5 && r.bottom <= c.bottom + 0.5;
          return { path, name: e.getAttribute('aria-label') ?? e.textContent?.trim() ?? e.tagName, none, inside };
        });
        if (!ring || seen.has(ring.path)) break;
        seen.add(ring.path);
        if (ring.none || !ring.inside) cut.push(`${view}: ${ring.name}${ring.none ? ' has no ring' : ' ring is cut'}`);
      }
      expect(seen.size).toBeGreaterThan(5);
    };
    await walk('dashboard');
    await page.locator('.gear').click();
    await page.locator('.source').first().waitFor();
    await walk('settings');
    expect(cut).toEqual([]);
    await done(page);
  });
});

describe('screen reader names', () => {
  const names = {
    en: { settings: 'Settings', back: 'Back', remove: 'Remove source', timezone: 'Timezone', tool: 'Tool', token: 'Token', source: 'Source name', interval: 'Every minutes', chart: 'Daily token chart' },
    ar: { settings: 'الإعدادات', back: 'رجوع', remove: 'إزالة المصدر', timezone: 'المنطقة الزمنية', tool: 'الأداة', token: 'الرمز', source: 'اسم المصدر', interval: 'كل دقيقة', chart: 'مخطط التوكنات اليومي' },
  };

  test.each(['en', 'ar'] as const)('every control is named for what it does (%s)', async (locale) => {
    const n = names[locale];
    const page = await signedIn(locale, 2);
    await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
    expect(await page.getByRole('button', { name: n.settings, exact: true }).count()).toBe(1);
    expect(await page.getByRole('listbox', { name: n.chart, exact: true }).count()).toBe(1);
    await page.getByRole('button', { name: n.settings, exact: true }).click();
    await page.locator('.source').first().waitFor();
    expect(await page.getByRole('button', { name: n.back, exact: true }).count()).toBe(1);
    expect(await page.getByRole('button', { name: n.remove, exact: true }).count()).toBe(2);
    expect(await page.getByRole('combobox', { name: n.timezone, exact: true }).count()).toBe(1);
    expect(await page.getByRole('combobox', { name: n.tool, exact: true }).count()).toBe(2);
    expect(await page.getByRole('textbox', { name: n.source, exact: true }).count()).toBe(2);
    expect(await page.getByRole('spinbutton', { name: n.interval, exact: true }).count()).toBe(1);
    // The token's label names the field alone, and a click on it does not
    // press Reveal.
    const token = page.getByRole('textbox', { name: n.token, exact: true });
    expect(await token.count()).toBe(2);
    await page.locator('.source label[for^="token-"]').first().click();
    expect(await token.first().evaluate((e) => e === document.activeElement)).toBe(true);
    // Each source's controls are told apart by their group.
    expect(await page.getByRole('group', { name: 'Source 2', exact: true }).getByRole('button', { name: n.remove }).count()).toBe(1);
    await done(page);
  });
});

describe('contrast', () => {
  /** WCAG contrast of an element's text (or border) against the panel,
   *  after every opacity on its way up. */
  const contrast = (page: Page, selector: string, what: 'color' | 'borderTopColor', against: 'panel' | 'self') =>
    page.locator(selector).first().evaluate((e, [what, against]) => {
      const rgb = (c: string) => c.match(/[\d.]+/g)!.map(Number);
      const lum = ([r, g, b]: number[]) => {
        const lin = (v: number) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
        return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
      };
      const panel = rgb(getComputedStyle(document.querySelector('.panel')!).backgroundColor).slice(0, 3);
      const back = against === 'panel' ? panel : rgb(getComputedStyle(e).backgroundColor).slice(0, 3);
      let alpha = 1;
      for (let n: Element | null = e; n; n = n.parentElement) alpha *= Number(getComputedStyle(n).opacity);
      const [r, g, b, a = 1] = rgb(getComputedStyle(e)[what as 'color']);
      const fg = [r, g, b].map((v, i) => v * a * alpha + back[i] * (1 - a * alpha));
      const [hi, lo] = [lum(fg), lum(back)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    }, [what, against] as const);

  test('dimmed rows keep 4.5:1 text; field borders stand 3:1 against field and panel', async () => {
    const page = await signedIn('en', 2);
    await expect.poll(() => page.locator('.dashboard .section-title').count()).toBe(3);
    await page.locator('button.row.clickable').first().click();
    await expect.poll(() => page.locator('.clickable.dimmed').count()).toBe(1);
    await page.mouse.move(5, 630);
    expect(await contrast(page, '.clickable.dimmed .name', 'color', 'panel')).toBeGreaterThanOrEqual(4.5);
    expect(await contrast(page, '.clickable.dimmed .num', 'color', 'panel')).toBeGreaterThanOrEqual(4.5);
    await page.locator('.gear').click();
    await page.locator('.source').first().waitFor();
    for (const field of ['select.text-input', 'input.num-input', '.source input.text-input']) {
      expect(await contrast(page, field, 'borderTopColor', 'self'), field).toBeGreaterThanOrEqual(3);
      expect(await contrast(page, field, 'borderTopColor', 'panel'), field).toBeGreaterThanOrEqual(3);
    }
    await done(page);
  });
});
