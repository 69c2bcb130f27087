import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test, vi } from 'vitest';
import { messages } from '../../src/lib/message_table';
import { loadPage } from './page';

const sourceDir = join(import.meta.dirname, '..', '..', 'src');
/** Every page source but the table itself, as one text. */
const pageSource = readdirSync(sourceDir, { recursive: true, encoding: 'utf8' })
  .filter((file) => /\.(ts|svelte)$/.test(file) && !file.endsWith('message_table.ts'))
  .map((file) => readFileSync(join(sourceDir, file), 'utf8'))
  .join('\n');

const params = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('message table', () => {
  // A text no code asks for is one nobody keeps up to date.
  test('every key is used by the page, quoted whole', () => {
    const unused = Object.keys(messages).filter((key) => !new RegExp(`['"]${key}['"]`).test(pageSource));
    expect(unused).toEqual([]);
  });

  test('every key has both texts, with the same parameters in each', () => {
    for (const [key, texts] of Object.entries(messages)) {
      expect(Object.keys(texts).sort(), key).toEqual(['ar', 'en']);
      const { en, ar } = texts;
      expect(en.trim(), key).not.toBe('');
      expect(ar.trim(), key).not.toBe('');
      expect(params(ar), key).toEqual(params(en));
    }
  });

  test('Arabic texts are Arabic, not copies of the English', () => {
    for (const [key, { en, ar }] of Object.entries(messages)) {
      expect(ar, key).not.toBe(en);
      expect(ar, key).toMatch(/[\u0600-\u06FF]/);
    }
  });

  test('no text speaks of another platform than Linux, in either language', () => {
    for (const [key, { en, ar }] of Object.entries(messages)) {
      for (const text of [en, ar]) expect(text, key).not.toMatch(/\bMac\b|macOS|launchd|launchctl|Finder|menu bar|ماك/i);
    }
    // The fallback for syncing while the app is closed is Linux's own.
    expect(messages.settings_autosync_hint.en).toMatch(/systemd timer or cron/);
    expect(messages.settings_autosync_hint.ar).toMatch(/systemd.*cron/);
  });
});

describe('currentLocale', () => {
  test.each([
    [undefined, 'en', 'en'],
    ['fr', 'en', 'en'],
    ['AR', 'ar', 'ar'],
    ['ar', 'ar', 'ar'],
    ['En', 'en', 'en'],
  ])('stored %s gives %s and leaves %s stored', async (stored, locale, after) => {
    const { i18n } = await loadPage({}, stored);
    expect(i18n.currentLocale()).toBe(locale);
    expect(localStorage.getItem('brindlewick.locale')).toBe(after);
  });
});

describe('message', () => {
  test('picks the locale in force and fills parameters verbatim', async () => {
    const { i18n } = await loadPage({}, 'ar');
    expect(i18n.message('error_background_sync')).toBe('فشلت المزامنة في الخلفية — تحقّق من الإعدادات.');
    expect(i18n.message('synced_minutes_ago', { minutes: 5 })).toBe('تمت المزامنة قبل 5\u00a0د');
    // A value that looks like a parameter is inserted, not expanded again.
    expect(i18n.message('empty_repos', { scope: ' {scope}' })).toBe('لا توجد مستودعات {scope}.');
  });

  test('English with an empty scope adds no space', async () => {
    const { i18n } = await loadPage({}, 'en');
    expect(i18n.message('empty_usage', { scope: '' })).toBe('No usage.');
    expect(i18n.message('empty_repos', { scope: ' May 3' })).toBe('No repos May 3.');
  });
});

describe('textDirection', () => {
  test.each([
    ['ar', 'rtl'],
    ['en', 'ltr'],
    ['he-IL', 'rtl'],
    ['fa', 'rtl'],
    ['fr-CA', 'ltr'],
  ])('%s is %s', async (locale, direction) => {
    const { i18n } = await loadPage();
    expect(i18n.textDirection(locale)).toBe(direction);
  });

  test('falls back to the language list when the runtime has no answer', async () => {
    const { i18n } = await loadPage();
    const spy = vi.spyOn(Intl, 'Locale').mockImplementation(function () {
      throw new RangeError('no locale data');
    });
    try {
      expect(i18n.textDirection('UR-pk')).toBe('rtl');
      expect(i18n.textDirection('de')).toBe('ltr');
    } finally {
      spy.mockRestore();
    }
  });
});

describe('switchLocale', () => {
  test('stores the code and reloads only when the locale changes', async () => {
    const { i18n } = await loadPage({}, 'en');
    const reload = vi.fn();
    i18n.switchLocale('en', reload);
    expect(reload).not.toHaveBeenCalled();
    i18n.switchLocale('ar', reload);
    expect(reload).toHaveBeenCalledOnce();
    expect(localStorage.getItem('brindlewick.locale')).toBe('ar');
  });

  // Storage that keeps nothing would bring the page back in the old language
  // after every reload, and the account's language would ask again.
  test.each([
    ['refuses the write', () => { throw new DOMException('quota', 'QuotaExceededError'); }],
    ['takes the write and keeps nothing', () => undefined],
  ])('does not reload when storage %s', async (_, setItem) => {
    const { i18n } = await loadPage({}, 'en');
    expect(i18n.currentLocale()).toBe('en');
    const spy = vi.spyOn(localStorage, 'setItem').mockImplementation(setItem);
    try {
      const reload = vi.fn();
      i18n.switchLocale('ar', reload);
      expect(reload).not.toHaveBeenCalled();
      expect(i18n.currentLocale()).toBe('en');
    } finally {
      spy.mockRestore();
    }
  });
});
