import { describe, expect, test } from 'vitest';
import { loadPage } from './page';

const network = "Can't reach the server — check your connection and try again.";

describe('problem', () => {
  test.each<[unknown, string, string | null]>([
    ['TypeError: Load failed', network, null],
    ['Failed to fetch', network, null],
    [new TypeError('NetworkError when attempting to fetch resource.'), network, null],
    ['Network request failed', network, null],
    ['Error: TypeError: Failed to fetch', network, null],
    ['varnel: upload failed: HTTP 502', 'Sync failed:', 'varnel: upload failed: HTTP 502'],
    ['Error: boom', 'Sync failed:', 'boom'],
    ['ConvexError: nope', 'Sync failed:', 'nope'],
    ['MyError:   x  ', 'Sync failed:', 'x'],
    ['error: boom', 'Sync failed:', 'error: boom'],
    ['Error: TypeError: twice', 'Sync failed:', 'TypeError: twice'],
    ['Error: ', 'Sync failed:', 'Something went wrong.'],
    ['   ', 'Sync failed:', 'Something went wrong.'],
    [new Error('refresh-token 503'), 'Sync failed:', 'refresh-token 503'],
    ['failed to run collector: No such file or directory (os error 2)', 'Sync failed:', 'failed to run collector: No such file or directory (os error 2)'],
  ])('%s → %s %s', async (value, text, detail) => {
    await loadPage();
    const { problem } = await import('../../src/lib/errors');
    expect(problem('lead_sync', value)).toEqual({ text, detail });
  });

  test('under Arabic the lead-in is Arabic and the host\'s English stays as it came', async () => {
    await loadPage({}, 'ar');
    const { problem } = await import('../../src/lib/errors');
    expect(problem('lead_sync', 'Failed to fetch')).toEqual({ text: 'تعذّر الوصول إلى الخادم — تحقّق من اتصالك وحاول مجددًا.', detail: null });
    expect(problem('lead_sign_in', '')).toEqual({ text: 'فشل تسجيل الدخول:', detail: 'حدث خطأ ما.' });
    expect(problem('lead_account', 'Server Error: quota')).toEqual({ text: 'تعذّر تحميل حسابك:', detail: 'Server Error: quota' });
  });
});

describe('statsProblem', () => {
  const missing = "Couldn't start the collector (varnel) — reinstall Brindlewick to restore it.";
  const unreadable = "Couldn't read local sessions — check the sessions folders in Settings, then try again.";
  test.each<[string, string, string | null]>([
    ['failed to run collector: No such file or directory (os error 2)', missing, 'failed to run collector: No such file or directory (os error 2)'],
    ['failed to run collector: Permission denied (os error 13)', missing, 'failed to run collector: Permission denied (os error 13)'],
    ['cannot locate app executable: No such file or directory (os error 2)', missing, 'cannot locate app executable: No such file or directory (os error 2)'],
    ['collector timed out after 600 s', unreadable, 'collector timed out after 600 s'],
    ['varnel: cannot read /home/ada/.claude: Permission denied\n', unreadable, 'varnel: cannot read /home/ada/.claude: Permission denied'],
    ['', unreadable, null],
  ])('%s', async (value, text, detail) => {
    await loadPage();
    const { statsProblem } = await import('../../src/lib/errors');
    expect(statsProblem(value)).toEqual({ text, detail });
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
    expect(syncAgeText(last, last + 5 * 60_000, 'ar')).toBe('تمت المزامنة قبل 5\u00a0د');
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
