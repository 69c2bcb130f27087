import { describe, expect, test } from 'vitest';
import { loadPage } from './page';

const network = "Can't reach the server — check your connection and try again.";

describe('errorMessage', () => {
  test.each<[unknown, string]>([
    ['TypeError: Load failed', network],
    ['Failed to fetch', network],
    [new TypeError('NetworkError when attempting to fetch resource.'), network],
    ['Network request failed', network],
    ['Error: boom', 'boom'],
    ['ConvexError: nope', 'nope'],
    ['MyError:   x  ', 'x'],
    ['error: boom', 'error: boom'],
    ['Error: TypeError: twice', 'TypeError: twice'],
    ['Error: ', 'Something went wrong.'],
    ['   ', 'Something went wrong.'],
    ['oops', 'oops'],
    [new Error('refresh-token 503'), 'refresh-token 503'],
    ['failed to run collector: No such file or directory (os error 2)', 'failed to run collector: No such file or directory (os error 2)'],
  ])('%s → %s', async (value, shown) => {
    await loadPage();
    const { errorMessage } = await import('../../src/lib/errors');
    expect(errorMessage(value)).toBe(shown);
  });

  test('speaks the locale in force', async () => {
    await loadPage({}, 'ar');
    const { errorMessage } = await import('../../src/lib/errors');
    expect(errorMessage('Failed to fetch')).toBe('تعذّر الوصول إلى الخادم — تحقّق من اتصالك وحاول مجددًا.');
    expect(errorMessage('')).toBe('حدث خطأ ما.');
  });
});

describe('syncAgeText', () => {
  const last = Date.UTC(2025, 4, 3, 9, 5);

  test.each<[number | null, string | null]>([
    [null, null],
    [-5_000, 'synced just now'],
    [0, 'synced just now'],
    [89_999, 'synced just now'],
    [90_000, 'synced 2m ago'],
    [149_999, 'synced 2m ago'],
    [150_000, 'synced 3m ago'],
    [3_599_999, 'synced 60m ago'],
  ])('age %s → %s', async (age, text) => {
    await loadPage();
    const { syncAgeText } = await import('../../src/lib/time');
    expect(syncAgeText(age === null ? null : last, last + (age ?? 0), 'en')).toBe(text);
  });

  test('from an hour on it gives the clock time of the last sync', async () => {
    await loadPage();
    const { syncAgeText } = await import('../../src/lib/time');
    const time = new Intl.DateTimeFormat('en', { hour: 'numeric', minute: '2-digit' }).format(last);
    expect(syncAgeText(last, last + 3_600_000, 'en')).toBe(`synced ${time}`);
    expect(time).toMatch(/\d:05/);
  });

  test('Arabic ages read in Arabic', async () => {
    await loadPage({}, 'ar');
    const { syncAgeText } = await import('../../src/lib/time');
    expect(syncAgeText(last, last + 5 * 60_000, 'ar')).toBe('تمت المزامنة قبل 5 د');
    expect(syncAgeText(last, last + 7_200_000, 'ar')).toMatch(/^تمت المزامنة في [٠-٩]/);
  });
});

describe('zoneOrSystem', () => {
  test.each([
    ['Europe/Berlin', 'Europe/Berlin'],
    ['', 'Asia/Tokyo'],
    ['Mars/Olympus', 'Asia/Tokyo'],
    [null, 'Asia/Tokyo'],
  ])('%s → %s', async (zone, used) => {
    const { zoneOrSystem } = await import('../../src/lib/time');
    expect(zoneOrSystem(zone, 'Asia/Tokyo')).toBe(used);
  });
});
