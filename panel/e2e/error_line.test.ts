import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { craftedAccount, craftedUrl, errorsOf, launchBrowser, localStats, openPanel, serveDist, shot } from './harness';

let browser: Browser;
let server: Awaited<ReturnType<typeof serveDist>>;
const signedIn = { sessionId: 'sess', token: 'tok', exp: 4_102_444_800 };
const collectorConfig = JSON.stringify({ endpoint: '', sources: [{ name: 'Work', tool: 'claude_code', dir: '~/.claude', token: '' }] });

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

const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
const errorLine = (page: Page) => page.locator('.error').first();

interface Case {
  name: string;
  host: Record<string, unknown>;
  act?: (page: Page) => Promise<void>;
  /** Answers the page's calls to the account before it loads. */
  account?: (page: Page) => Promise<unknown>;
  text: { en: string; ar: string };
  /** The host's own words, kept as they came after the text. */
  detail: string | null;
}

const cases: Case[] = [
  {
    name: 'a missing collector',
    host: { fail: { get_stats: 'failed to run collector: No such file or directory (os error 2)' } },
    text: {
      en: "Couldn't start the collector (varnel) — reinstall Brindlewick to restore it.",
      ar: 'تعذّر تشغيل المُجمِّع (varnel) — أعد تثبيت Brindlewick لاستعادته.',
    },
    detail: 'failed to run collector: No such file or directory (os error 2)',
  },
  {
    name: 'a collector that printed no JSON',
    host: { stats: 'warning: cache rebuilt\n' },
    text: {
      en: "Couldn't read local sessions — check the sessions folders in Settings, then try again.",
      ar: 'تعذّرت قراءة الجلسات المحلية — تحقّق من مجلدات الجلسات في الإعدادات ثم حاول مجددًا.',
    },
    detail: null,
  },
  {
    name: 'a collector that printed nothing',
    host: { stats: null },
    text: {
      en: "Couldn't read local sessions — check the sessions folders in Settings, then try again.",
      ar: 'تعذّرت قراءة الجلسات المحلية — تحقّق من مجلدات الجلسات في الإعدادات ثم حاول مجددًا.',
    },
    detail: null,
  },
  {
    name: 'a failed sync',
    host: { stats: localStats, auth: signedIn, fail: { sync_now: 'varnel: upload failed: HTTP 502' } },
    act: async (page) => {
      await expect.poll(() => page.locator('.sync').isDisabled()).toBe(false);
      await page.locator('.sync').click();
    },
    text: { en: 'Sync failed:', ar: 'فشلت المزامنة:' },
    detail: 'varnel: upload failed: HTTP 502',
  },
  {
    name: "a gateway's error page from the account",
    host: { stats: localStats, auth: signedIn, config: craftedAccount },
    account: (page) =>
      page.context().route(`${craftedUrl}/**`, (route) =>
        route.request().method() === 'OPTIONS'
          ? route.fulfill({ status: 204, headers: { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*' } })
          : route.fulfill({
              status: 502,
              headers: { 'content-type': 'text/html', 'access-control-allow-origin': '*' },
              body: '<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1><hr>nginx</body></html>',
            }),
      ),
    text: { en: "Couldn't load your account:", ar: 'تعذّر تحميل حسابك:' },
    detail: 'dashboard:overview 502',
  },
  {
    name: 'a refused collector save',
    host: { stats: localStats, collectorConfig, fail: { set_collector_config: 'Permission denied (os error 13)' } },
    act: async (page) => {
      await page.locator('.gear').click();
      await page.locator('.save').click();
    },
    text: { en: "Couldn't save the collector config:", ar: 'تعذّر حفظ إعدادات المُجمِّع:' },
    detail: 'Permission denied (os error 13)',
  },
];

describe('the error line says what failed in the page\'s language', () => {
  test.each(cases.flatMap((c) => (['en', 'ar'] as const).map((locale) => [c.name, locale, c] as const)))(
    '%s (%s)',
    async (_, locale, c) => {
      const page = await openPanel(browser, server.url, { locale, host: c.host, beforeGoto: c.account });
      await c.act?.(page);
      const line = errorLine(page);
      const whole = c.detail === null ? c.text[locale] : `${c.text[locale]} ${c.detail}`;
      await expect.poll(async () => squash(await line.textContent())).toBe(whole);
      // The host's English sits in an isolate of its own, so an Arabic line
      // does not reorder it; nothing of the parser's own words shows.
      expect(await line.locator('bdi').allTextContents()).toEqual(c.detail === null ? [] : [c.detail]);
      expect(await page.locator('body').textContent()).not.toMatch(/JSON|Unexpected|Bad Gateway/);
      if (c.name === 'a missing collector') await shot(page, `error-missing-collector-${locale}`);
      await done(page);
    },
  );
});

describe('a long error line', () => {
  const long =
    'varnel: upload failed: HTTP 502 Bad Gateway from https://ingest.example.test/ingest after 3 attempts; the last response was: ' +
    '<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx/1.22.1</center></body></html>' +
    ' — records are kept and sent with the next sync';
  /** The line's box in lines of its own height, and whether more is hidden. */
  const measure = (page: Page) =>
    errorLine(page).evaluate((e) => {
      const lineHeight = parseFloat(getComputedStyle(e).lineHeight);
      return { lines: e.clientHeight / lineHeight, hidden: e.scrollHeight > e.clientHeight };
    });

  test.each(['en', 'ar'] as const)('shows three whole lines, the rest in its tooltip and behind "More" (%s)', async (locale) => {
    const page = await openPanel(browser, server.url, { locale, host: { stats: localStats, auth: signedIn, fail: { sync_now: long } } });
    await expect.poll(() => page.locator('.sync').isDisabled()).toBe(false);
    await page.locator('.sync').click();
    const lead = locale === 'en' ? 'Sync failed:' : 'فشلت المزامنة:';
    await expect.poll(async () => squash(await errorLine(page).textContent())).toBe(`${lead} ${long}`);
    expect(await measure(page)).toEqual({ lines: 3, hidden: true });
    expect(await errorLine(page).evaluate((e) => getComputedStyle(e).webkitLineClamp)).toBe('3');
    expect(await errorLine(page).getAttribute('title')).toBe(`${lead} ${long}`);
    await shot(page, `error-long-${locale}`);

    const more = page.locator('.error-more');
    expect(squash(await more.textContent())).toBe(locale === 'en' ? 'More' : 'المزيد');
    expect(await more.getAttribute('aria-expanded')).toBe('false');
    await more.click();
    await expect.poll(() => measure(page)).toMatchObject({ hidden: false });
    expect((await measure(page)).lines).toBeGreaterThan(3);
    expect(squash(await more.textContent())).toBe(locale === 'en' ? 'Less' : 'أقل');
    expect(await more.getAttribute('aria-expanded')).toBe('true');
    await more.click();
    await expect.poll(() => measure(page)).toEqual({ lines: 3, hidden: true });
    await done(page);
  });

  test('a line that fits has nothing to expand', async () => {
    const page = await openPanel(browser, server.url, { host: { stats: localStats, auth: signedIn, fail: { sync_now: 'varnel: upload failed: HTTP 502' } } });
    await expect.poll(() => page.locator('.sync').isDisabled()).toBe(false);
    await page.locator('.sync').click();
    await expect.poll(async () => squash(await errorLine(page).textContent())).toBe('Sync failed: varnel: upload failed: HTTP 502');
    expect(await page.locator('.error-more').count()).toBe(0);
    await done(page);
  });
});
