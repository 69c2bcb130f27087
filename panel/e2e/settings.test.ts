// Settings in Chromium: each section's saving, refusals, the collector
// editor's tokens and the language switch.

import { describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { chartDates, dateLabel, errorsOf, figure, hostCalls, iconOf, lateSessionDaysAgo, localStats, openPanel, packageMark, pageSuite, pageZone, shot } from './harness';
import type { AccountService, Served, StandIn } from './harness';

let browser: Browser;
let server: Served;
let service: AccountService;
let standIn: StandIn;

pageSuite((ready) => ({ browser, server, service, standIn } = ready));

const collectorConfig = JSON.stringify(
  {
    endpoint: 'https://ingest.example.test',
    sources: [
      { name: 'Work', tool: 'claude_code', dir: '~/.claude', token: 'tok_live_ABCDEFGH12345678wxyz' },
      { name: 'Codex', tool: 'codex', dir: '~/.codex', token: 'short-token' },
    ],
    uploadBatch: 50,
  },
  null,
  2,
);

/** A host signed in to the real service as a freshly approved device. */
async function signedInHost(extra: Record<string, unknown> = {}) {
  return {
    stats: localStats,
    config: service.config('dev'),
    auth: await service.signIn(),
    collectorConfig,
    ...extra,
  };
}

const literal = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const callsOf = async (page: Page, name: string) => (await hostCalls(page)).filter((c) => c.name === name);

async function openSettings(page: Page) {
  await page.locator('.gear').click();
  await page.locator('.settings').waitFor();
}

async function done(page: Page) {
  expect(errorsOf(page)).toEqual([]);
  await page.context().close();
}

describe('settings', () => {
  test('signed out: language, timezone, start at login, alerts and sources, no endpoint, tokens or auto-sync', async () => {
    const page = await openPanel(browser, server.url, { host: { stats: localStats, collectorConfig } });
    await openSettings(page);
    await page.locator('.source').first().waitFor();
    expect(await page.locator('.settings .section-title').allTextContents()).toEqual(['Language', 'Timezone', 'Startup', 'Alerts', 'Collector config']);
    expect(await page.locator('.lang').allTextContents()).toEqual(['English', 'العربية'].map((t) => expect.stringContaining(t)) as never);
    expect(await page.locator('.lang.active').textContent()).toContain('English');
    const firstOption = page.locator('select.text-input').first().locator('option').first();
    expect(await firstOption.textContent()).toBe('Automatic — Europe/Berlin');
    expect(await page.locator('.source').count()).toBe(2);
    expect(await page.locator('input.mono').count()).toBe(0);
    expect(await page.locator('input.auto-sync').count()).toBe(0);
    expect(await page.locator('input.start-at-login').isChecked()).toBe(false);
    expect(await page.getByText('Endpoint').count()).toBe(0);
    await shot(page, 'settings-signed-out-en');
    await done(page);
  });

  test.each(['en', 'ar'] as const)('alerts: on or off and a daily budget, a refused amount marked and not sent (%s)', async (locale) => {
    const page = await openPanel(browser, server.url, { locale, host: { stats: localStats, collectorConfig, alerts: { enabled: true, dailyBudget: { usd: 25 } } } });
    await openSettings(page);
    const sent = () => page.evaluate(() => (window as never as { __host: { state: { calls: { name: string; args: unknown }[] } } }).__host.state.calls.filter((c) => c.name === 'set_alert_settings').map((c) => c.args));
    const unit = page.getByRole('combobox', { name: locale === 'en' ? 'Daily budget' : 'الميزانية اليومية' });
    expect(await unit.inputValue()).toBe('usd');
    const amount = page.getByRole('textbox', { name: locale === 'en' ? 'Daily budget amount' : 'مقدار الميزانية اليومية' });
    expect(await amount.inputValue()).toBe('25');
    await shot(page, `settings-alerts-${locale}`);

    await amount.fill('0');
    await amount.press('Enter');
    await amount.blur();
    await page.locator('#budget-error').waitFor();
    expect(await amount.getAttribute('aria-invalid')).toBe('true');
    expect(await sent()).toEqual([]);

    await unit.selectOption('tokens');
    await amount.fill('5000000');
    await amount.blur();
    await expect.poll(sent).toEqual([{ settings: { enabled: true, dailyBudget: { tokens: 5_000_000 } } }]);
    expect(await page.locator('#budget-error').count()).toBe(0);
    await page.locator('input.alerts-enabled').uncheck();
    await expect.poll(async () => (await sent()).at(-1)).toEqual({ settings: { enabled: false, dailyBudget: { tokens: 5_000_000 } } });
    expect(await unit.isDisabled()).toBe(true);
    await done(page);
  });

  test('timezone change is stored, used for the chart and pushed to the account', async () => {
    const { usage } = service;
    // The seeded late-evening session falls on the next day in Tokyo, so
    // that day reads differently in the two zones.
    const date = chartDates(pageZone)[29 - lateSessionDaysAgo + 1];
    const berlin = usage.tokensOn(date, pageZone);
    const tokyo = usage.tokensOn(date, 'Asia/Tokyo');
    expect(figure(tokyo)).not.toBe(figure(berlin));
    /** The caption of that day's bar in the zone's 30 days. */
    const caption = async (page: Page, zone: string) => {
      await page.locator('.chart rect.hit').nth(chartDates(zone).indexOf(date)).hover();
      return (await page.locator('.chart-caption').textContent())?.replace(/\s+/g, ' ').trim();
    };

    const page = await openPanel(browser, server.url, { host: await signedInHost() });
    await page.locator('.section-title').nth(2).waitFor();
    expect(await caption(page, pageZone)).toMatch(new RegExp(`^${literal(dateLabel(date))} · ${literal(figure(berlin))} tokens · `));
    await openSettings(page);
    const select = page.locator('select.text-input').first();
    await select.selectOption('Asia/Tokyo');
    await expect.poll(async () => (await callsOf(page, 'set_settings')).at(-1)?.args).toEqual({
      settings: { autoSync: true, intervalMinutes: 15, timezone: 'Asia/Tokyo' },
    });
    await expect.poll(async () => (await service.me()).timezone).toBe('Asia/Tokyo');
    await page.locator('.back').click();
    await expect.poll(() => caption(page, 'Asia/Tokyo')).toMatch(new RegExp(`^${literal(dateLabel(date))} · ${literal(figure(tokyo))} tokens · `));
    await page.mouse.move(5, 620);
    await openSettings(page);
    await expect.poll(() => page.locator('select.text-input').first().inputValue()).toBe('Asia/Tokyo');
    await select.selectOption('');
    await expect.poll(async () => (await callsOf(page, 'set_settings')).at(-1)?.args).toMatchObject({ settings: { timezone: null } });
    // Automatic is the system's zone, for the account too.
    await expect.poll(async () => (await service.me()).timezone).toBe(pageZone);
    await done(page);
  });

  test('auto-sync: the checkbox saves at once, the interval on commit, and an empty interval is refused beside the field', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost() });
    await openSettings(page);
    const checkbox = page.locator('input.auto-sync');
    await checkbox.uncheck();
    await expect.poll(async () => (await callsOf(page, 'set_settings')).at(-1)?.args).toMatchObject({ settings: { autoSync: false } });

    const interval = page.locator('input.num-input');
    expect(await interval.inputValue()).toBe('15');
    await interval.fill('30');
    expect(await callsOf(page, 'set_settings')).toHaveLength(1);
    await interval.press('Enter');
    await expect.poll(async () => (await callsOf(page, 'set_settings')).at(-1)?.args).toMatchObject({ settings: { intervalMinutes: 30 } });

    await interval.fill('');
    await page.locator('.settings .hint').first().click();
    const message = page.locator('#interval-error');
    await expect.poll(() => message.textContent()).toContain('Enter a whole number of minutes from 1 to 1440.');
    expect(await interval.getAttribute('aria-invalid')).toBe('true');
    expect(await interval.getAttribute('aria-describedby')).toBe('interval-error');
    expect(await callsOf(page, 'set_settings')).toHaveLength(2);
    await shot(page, 'settings-interval-refused-en');
    await page.reload();
    await page.locator('.gear').click();
    await expect.poll(() => page.locator('input.num-input').inputValue()).toBe('30');
    await done(page);
  });

  test.each([
    ['en', '0', 'Enter a whole number of minutes from 1 to 1440.'],
    ['en', '1441', 'Enter a whole number of minutes from 1 to 1440.'],
    ['en', '2.5', 'Enter a whole number of minutes from 1 to 1440.'],
    ['ar', '', 'أدخل عددًا صحيحًا من الدقائق من 1 إلى 1440.'],
  ] as const)('interval %s %j: refused in the page, beside the field and in view', async (locale, typed, shown) => {
    standIn.state.user = { locale, timezone: pageZone };
    // A short panel, so that the field can sit at the bottom edge of the view.
    const page = await openPanel(browser, server.url, {
      locale,
      height: 360,
      host: {
        stats: localStats,
        config: { webBase: standIn.url, convexUrl: standIn.url, profile: 'prod' },
        auth: { sessionId: 'sess', token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 },
        collectorConfig,
      },
    });
    await openSettings(page);
    const interval = page.locator('input.num-input');
    // The field at the bottom edge of the view, as a user scrolled to it would have it.
    const hidden = await page.locator('.settings').evaluate((view) => {
      const field = view.querySelector('input.num-input') as HTMLElement;
      view.scrollTop += field.getBoundingClientRect().bottom - view.getBoundingClientRect().bottom + 2;
      return view.getBoundingClientRect().bottom - field.getBoundingClientRect().bottom;
    });
    expect(hidden).toBeCloseTo(2, 0);
    await interval.fill(typed);
    await interval.press('Enter');
    const message = page.locator('#interval-error');
    await expect.poll(() => message.textContent().then((t) => t?.trim())).toBe(shown);
    // Beside the field: right below its row, and wholly inside the scrolled view.
    const row = (await interval.locator('xpath=..').boundingBox())!;
    const box = (await message.boundingBox())!;
    expect(box.y - (row.y + row.height)).toBeLessThan(12);
    await expect.poll(() => page.locator('.settings').evaluate((view) => {
      const m = view.querySelector('#interval-error')!.getBoundingClientRect();
      const v = view.getBoundingClientRect();
      return m.top >= v.top && m.bottom <= v.bottom;
    })).toBe(true);
    expect(await callsOf(page, 'set_settings')).toEqual([]);
    expect(await page.locator('.settings .error').count()).toBe(0);
    if (locale === 'ar') await shot(page, 'settings-interval-refused-ar');
    // A good value clears the mark.
    await interval.fill('20');
    await interval.press('Enter');
    await expect.poll(() => message.count()).toBe(0);
    expect(await interval.getAttribute('aria-invalid')).toBe('false');
    await expect.poll(async () => (await callsOf(page, 'set_settings')).at(-1)?.args).toMatchObject({ settings: { intervalMinutes: 20 } });
    await done(page);
  });

  test('start at login: off by default, each click sent at once, a refusal puts the box back', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost() });
    await openSettings(page);
    const box = page.getByLabel('Start at login');
    expect(await box.isChecked()).toBe(false);
    await box.check();
    await expect.poll(async () => (await callsOf(page, 'set_autostart')).map((c) => c.args)).toEqual([{ enabled: true }]);
    // Stored by the host, not the page: it reads back after the page reloads.
    await page.reload();
    await openSettings(page);
    expect(await page.getByLabel('Start at login').isChecked()).toBe(true);
    expect(await page.locator('input.auto-sync').isChecked()).toBe(true);
    expect((await callsOf(page, 'set_settings')).length).toBe(0);

    await page.evaluate(() => {
      const host = (window as unknown as { __host: { state: { fail: Record<string, string> } } }).__host;
      host.state.fail.set_autostart = 'Permission denied (os error 13)';
    });
    await page.getByLabel('Start at login').click();
    await expect.poll(() => page.locator('.settings .error').textContent()).toBe("Couldn't save the settings: Permission denied (os error 13)");
    await expect.poll(() => page.getByLabel('Start at login').isChecked()).toBe(true);
    await shot(page, 'settings-start-at-login-refused-en');
    await done(page);
  });

  test('collector editor: masked tokens, reveal, edit, add, remove and save with "Saved ✓"', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost(), pausedClock: true });
    await openSettings(page);
    const tokens = page.locator('input.mono');
    await tokens.first().waitFor();
    expect(await tokens.nth(0).inputValue()).toBe('tok_live••••••••••wxyz');
    expect(await tokens.nth(1).inputValue()).toBe('short-token');
    expect(await tokens.nth(0).getAttribute('readonly')).not.toBeNull();
    await shot(page, 'settings-signed-in-en');

    const reveal = page.locator('.reveal').first();
    expect(await reveal.textContent()).toContain('Reveal');
    await reveal.click();
    expect(await reveal.textContent()).toContain('Hide');
    expect(await tokens.nth(0).inputValue()).toBe('tok_live_ABCDEFGH12345678wxyz');
    await tokens.nth(0).fill('tok_new_0123456789abcdef');
    await page.locator('.settings .section-title').first().click();
    expect(await tokens.nth(0).inputValue()).toBe('tok_new_••••••••••cdef');

    await page.locator('.ghost').click();
    expect(await page.locator('.source').count()).toBe(3);
    await page.locator('.remove').nth(1).click();
    expect(await page.locator('.source').count()).toBe(2);
    expect(await callsOf(page, 'set_collector_config')).toEqual([]);

    const save = page.locator('.save');
    await save.click();
    await expect.poll(() => save.innerText()).toBe('Saved ✓');
    const sent = JSON.parse((await callsOf(page, 'set_collector_config'))[0].args.json as string);
    expect(sent).toEqual({
      endpoint: 'https://ingest.example.test',
      sources: [
        { name: 'Work', tool: 'claude_code', dir: '~/.claude', token: 'tok_new_0123456789abcdef' },
        { name: '', tool: 'claude_code', dir: '~/.claude', token: '' },
      ],
      uploadBatch: 50,
    });
    // The flash lasts 1.4 s by the page's clock, which stands still while
    // the test looks.
    await page.clock.runFor(1399);
    expect(await save.innerText()).toBe('Saved ✓');
    await page.clock.runFor(1);
    await expect.poll(() => save.innerText()).toBe('Save config');
    await done(page);
  });

  test.each([
    ['en', 'Save config', 'Saved ✓', "No sources yet — add one so this machine's usage can be collected."],
    ['ar', 'حفظ الإعدادات', 'تم الحفظ ✓', 'لا توجد مصادر بعد — أضف مصدرًا ليُجمَع استخدام هذا الجهاز.'],
  ] as const)('no sources say so; "Saved" leaves the button as wide as it was (%s)', async (locale, saveText, savedText, empty) => {
    standIn.state.user = { locale, timezone: pageZone };
    // The page's clock stands still, so "Saved" cannot end while it is measured.
    const page = await openPanel(browser, server.url, {
      locale,
      pausedClock: true,
      host: { stats: localStats, collectorConfig: '{"endpoint":"","sources":[]}' },
    });
    await openSettings(page);
    const note = page.getByText(empty, { exact: true });
    await expect.poll(() => note.count()).toBe(1);
    await page.locator('.ghost').click();
    expect(await note.count()).toBe(0);
    await page.locator('.remove').click();
    expect(await note.count()).toBe(1);

    const save = page.locator('.save');
    expect(await save.innerText()).toBe(saveText);
    const before = (await save.boundingBox())!.width;
    await save.click();
    await expect.poll(() => save.innerText()).toBe(savedText);
    expect(await page.getByRole('button', { name: savedText }).count()).toBe(1);
    expect((await save.boundingBox())!.width).toBe(before);
    await done(page);
  });

  test.each(['en', 'ar'] as const)('every tool the collector reads is offered by its name; choosing one fills its folder and shows its mark (%s)', async (locale) => {
    const known = ['Claude Code', 'Codex', 'Gemini CLI', 'Qwen Code', 'OpenCode', 'Kimi CLI', 'Droid'];
    const page = await openPanel(browser, server.url, {
      locale,
      host: {
        stats: localStats,
        collectorConfig: JSON.stringify({ endpoint: '', sources: [{ name: 'Next', tool: 'cursor_agent', dir: '~/.cursor', token: '' }] }),
      },
    });
    await openSettings(page);
    const sources = page.locator('.source');
    const tool = (n: number) => sources.nth(n).locator('select');
    const dir = (n: number) => sources.nth(n).locator('.field input');
    await sources.first().waitFor();
    // A newer collector's tool stays chosen, by its id, with the star.
    expect(await tool(0).locator('option').allTextContents()).toEqual([...known, 'cursor_agent']);
    expect(await tool(0).inputValue()).toBe('cursor_agent');
    expect((await iconOf(sources.nth(0))).faint).toBe(true);

    await page.locator('.ghost').click();
    expect(await tool(1).locator('option').allTextContents()).toEqual(known);
    expect(await dir(1).inputValue()).toBe('~/.claude');
    await tool(1).selectOption('codex');
    expect(await dir(1).inputValue()).toBe('~/.codex');
    expect(await iconOf(sources.nth(1))).toEqual({ paths: packageMark('openai'), faint: false });
    await tool(1).selectOption('gemini_cli');
    expect(await dir(1).inputValue()).toBe('~/.gemini');
    expect(await iconOf(sources.nth(1))).toEqual({ paths: packageMark('google'), faint: false });
    // A folder typed by hand is kept through a change of tool.
    await page.locator('.ghost').click();
    await dir(2).fill('/srv/sessions');
    await tool(2).selectOption('gemini_cli');
    expect(await dir(2).inputValue()).toBe('/srv/sessions');
    await shot(page, `settings-new-tools-${locale}`);

    await page.locator('.save').click();
    await expect.poll(async () => (await callsOf(page, 'set_collector_config')).length).toBe(1);
    expect(JSON.parse((await callsOf(page, 'set_collector_config'))[0].args.json as string).sources).toEqual([
      { name: 'Next', tool: 'cursor_agent', dir: '~/.cursor', token: '' },
      { name: '', tool: 'gemini_cli', dir: '~/.gemini', token: '' },
      { name: '', tool: 'gemini_cli', dir: '/srv/sessions', token: '' },
    ]);
    await done(page);
  });

  test('"Hide" pressed while a token is being edited masks it', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost() });
    await openSettings(page);
    const token = page.locator('input.mono').first();
    const button = page.locator('.reveal').first();
    await token.click();
    await token.fill('tok_new_0123456789abcdef');
    expect(await button.textContent()).toContain('Hide');
    await button.click();
    expect(await token.inputValue()).toBe('tok_new_••••••••••cdef');
    expect(await token.getAttribute('readonly')).not.toBeNull();
    expect(await button.textContent()).toContain('Reveal');
    await button.click();
    expect(await token.inputValue()).toBe('tok_new_0123456789abcdef');
    await done(page);
  });

  // A shown token belongs to its source: removing another source must not
  // pass it on, or a token never asked for would show in the clear.
  test('a revealed token stays with its source when another source is removed', async () => {
    const source = (name: string, token: string) => ({ name, tool: 'claude_code', dir: '~/.claude', token });
    const page = await openPanel(browser, server.url, {
      host: await signedInHost({
        collectorConfig: JSON.stringify({
          endpoint: '',
          sources: [source('One', 'tok_one_AAAAAAAAAAAA1111'), source('Two', 'tok_two_BBBBBBBBBBBB2222'), source('Three', 'tok_thr_CCCCCCCCCCCC3333')],
        }),
      }),
    });
    await openSettings(page);
    const tokens = page.locator('input.mono');
    const reveals = page.locator('.reveal');
    await tokens.nth(2).waitFor();
    await reveals.nth(1).click();
    expect(await tokens.nth(1).inputValue()).toBe('tok_two_BBBBBBBBBBBB2222');

    await page.locator('.remove').first().click();
    expect(await page.locator('.source-head input').evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value))).toEqual(['Two', 'Three']);
    expect(await tokens.nth(0).inputValue()).toBe('tok_two_BBBBBBBBBBBB2222');
    expect(await reveals.nth(0).textContent()).toContain('Hide');
    expect(await tokens.nth(1).inputValue()).toBe('tok_thr_••••••••••3333');
    expect(await tokens.nth(1).getAttribute('readonly')).not.toBeNull();
    expect(await reveals.nth(1).textContent()).toContain('Reveal');
    await done(page);
  });

  test('a refused collector save shows the refusal and keeps the edits', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost({ fail: { set_collector_config: 'Permission denied (os error 13)' } }) });
    await openSettings(page);
    await page.locator('.source').first().waitFor();
    await page.locator('.source input.grow').first().fill('Renamed');
    await page.locator('.save').click();
    await expect.poll(() => page.locator('.settings .error').textContent()).toBe("Couldn't save the collector config: Permission denied (os error 13)");
    expect(await page.locator('.source input.grow').first().inputValue()).toBe('Renamed');
    expect(await page.locator('.save').innerText()).toBe('Save config');
    await done(page);
  });

  test('switching to Arabic tells the account, reloads right to left and stays chosen', async () => {
    const page = await openPanel(browser, server.url, { host: await signedInHost() });
    await openSettings(page);
    await Promise.all([page.waitForEvent('load'), page.locator('.lang').nth(1).click()]);
    await page.locator('.panel').waitFor();
    expect((await service.me()).locale).toBe('ar');
    expect(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir])).toEqual(['ar', 'rtl']);
    await expect.poll(() => page.locator('.section-title').first().textContent()).toBe('المُجمِّعات');
    await page.locator('.gear').click();
    await page.locator('.source').first().waitFor();
    expect(await page.locator('.lang.active').textContent()).toContain('العربية');
    expect(await page.locator('.settings .section-title').first().textContent()).toBe('اللغة');
    expect(await page.getByLabel('التشغيل عند تسجيل الدخول').isChecked()).toBe(false);
    expect(await page.locator('.back').textContent()).toContain('رجوع');
    // Paths keep their own direction inside the right-to-left layout.
    expect(await page.locator('.source .field input').first().evaluate((e) => getComputedStyle(e).direction)).toBe('ltr');
    await shot(page, 'settings-signed-in-ar');
    await page.reload();
    await page.locator('.panel').waitFor();
    expect(await page.evaluate(() => document.documentElement.dir)).toBe('rtl');
    await done(page);
  });

  test('choosing the language in force again asks the account nothing', async () => {
    // On the stand-in: only its call log shows that nothing was asked.
    standIn.state.user = { locale: 'ar', timezone: pageZone };
    const page = await openPanel(browser, server.url, {
      locale: 'ar',
      host: {
        stats: localStats,
        config: { webBase: standIn.url, convexUrl: standIn.url, profile: 'dev' },
        auth: { sessionId: 'sess', token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 },
        collectorConfig,
      },
    });
    await expect.poll(() => page.locator('.section-title').count()).toBe(3);
    await openSettings(page);
    expect(await page.locator('.lang.active').textContent()).toContain('العربية');
    await page.locator('.lang').nth(1).click();
    // English is told to the account before the page reloads, so a change
    // the Arabic click had sent would be logged ahead of it.
    await Promise.all([page.waitForEvent('load'), page.locator('.lang').nth(0).click()]);
    expect(standIn.state.calls.filter((c: any) => c.path === 'users:setLocale').map((c: any) => c.args)).toEqual([{ locale: 'en' }]);
    await done(page);
  });
});
