import { describe, expect, test } from 'vitest';
import type { ClaudeBlock, CodexWindow, LocalStats } from '../../src/lib/types';
import { loadPage } from './page';

async function limits(locale: 'en' | 'ar' = 'en') {
  await loadPage({}, locale);
  return import('../../src/lib/limits');
}

const min = 60_000;
const hour = 60 * min;
const day = 24 * hour;
/** Monday 21 December 2026, 08:00 in Berlin. */
const now = Date.UTC(2026, 11, 21, 7, 0);
const plain = (s: string | null) => s?.replace(/\u00a0/g, ' ') ?? null;

const codexWindow = (patch: Partial<CodexWindow> = {}): CodexWindow => ({
  kind: '5h',
  minutes: 300,
  usedPercent: 42.5,
  resetsAt: now + 2 * hour + 10 * min,
  resetsLocal: null,
  observedAt: now - hour,
  passed: false,
  ...patch,
});

describe('limitLevel', () => {
  test.each([
    [0, 'normal'],
    [80, 'normal'],
    [80.1, 'high'],
    [95, 'high'],
    [95.01, 'critical'],
    [100, 'critical'],
    [130, 'critical'],
  ])('%d percent is %s', async (percent, level) => {
    const { limitLevel } = await limits();
    expect(limitLevel(percent)).toBe(level);
  });
});

describe('resetText', () => {
  test.each([
    [-1, 'has reset'],
    [0, 'has reset'],
    [1, 'resets in 1 min'],
    [min, 'resets in 1 min'],
    [min + 1, 'resets in 2 min'],
    [59 * min, 'resets in 59 min'],
    [hour, 'resets in 1 h'],
    [2 * hour + 10 * min, 'resets in 2 h 10 min'],
    [day - min, 'resets in 23 h 59 min'],
    // Rounded up to a whole day, the countdown gives way to the clock.
    [day - min + 1, 'resets Tue 07:59'],
    [day, 'resets Tue 08:00'],
    [day + 90 * min, 'resets Tue 09:30'],
    [6 * day - min, 'resets Sun 07:59'],
    // A week on, the weekday alone would name today.
    [6 * day, 'resets Dec 27, 08:00'],
    [7 * day, 'resets Dec 28, 08:00'],
  ])('%d ms before the reset: %s', async (left, text) => {
    const { resetText } = await limits();
    expect(plain(resetText(now + left, now, 'en', 'Europe/Berlin'))).toBe(text);
  });

  test('weekday and time are those of the page\'s zone', async () => {
    const { resetText } = await limits();
    expect(plain(resetText(now + 2 * day, now, 'en', 'Asia/Tokyo'))).toBe('resets Wed 16:00');
    expect(plain(resetText(now + 2 * day, now, 'en', 'America/New_York'))).toBe('resets Wed 02:00');
  });

  // A narrow panel may wrap the words, never a time or a duration.
  test('a duration and a time hold together', async () => {
    const { resetText } = await limits();
    expect(resetText(now + 2 * hour + 10 * min, now, 'en', 'Europe/Berlin')).toBe('resets in 2\u00a0h\u00a010\u00a0min');
    expect(resetText(now + day + 90 * min, now, 'en', 'Europe/Berlin')).toBe('resets Tue\u00a009:30');
    expect(resetText(now + 6 * day, now, 'en', 'Europe/Berlin')).toBe('resets Dec\u00a027,\u00a008:00');
  });

  test('Arabic counts as the footer does and names the weekday and time in Arabic-Indic digits', async () => {
    const { resetText } = await limits('ar');
    expect(resetText(now + 2 * hour + 10 * min, now, 'ar', 'Europe/Berlin')).toBe('يُعاد ضبطه بعد 2\u00a0س\u00a010\u00a0د');
    expect(resetText(now + day + 90 * min, now, 'ar', 'Europe/Berlin')).toBe('يُعاد ضبطه الثلاثاء\u00a0٠٩:٣٠');
    expect(resetText(now, now, 'ar', 'Europe/Berlin')).toBe('أُعيد ضبطه');
  });
});

describe('windowView', () => {
  test.each<[string, Partial<CodexWindow>, { value: number; percent: string; level: string; when: string | null; passed: boolean }]>([
    ['a running window', {}, { value: 42.5, percent: '42.5%', level: 'normal', when: 'resets in 2 h 10 min', passed: false }],
    ['one near its limit', { usedPercent: 88 }, { value: 88, percent: '88%', level: 'high', when: 'resets in 2 h 10 min', passed: false }],
    ['one at it', { usedPercent: 99.04 }, { value: 99, percent: '99%', level: 'critical', when: 'resets in 2 h 10 min', passed: false }],
    ['one over it', { usedPercent: 112 }, { value: 100, percent: '112%', level: 'critical', when: 'resets in 2 h 10 min', passed: false }],
    ['one the collector saw pass', { usedPercent: 0, passed: true, resetsAt: now - day }, { value: 0, percent: '0%', level: 'normal', when: 'has reset', passed: true }],
    // Read while running, then the panel stayed open past its reset.
    ['one passed since it was read', { usedPercent: 97, resetsAt: now }, { value: 0, percent: '0%', level: 'normal', when: 'has reset', passed: true }],
    ['one from a log that gave no reset', { resetsAt: null }, { value: 42.5, percent: '42.5%', level: 'normal', when: null, passed: false }],
  ])('%s', async (_, patch, expected) => {
    const { windowView } = await limits();
    const view = windowView(codexWindow(patch), now, 'en', 'Europe/Berlin');
    expect({ ...view, label: undefined, when: plain(view.when) }).toEqual({ ...expected, label: undefined });
  });

  test.each([
    [{ kind: '5h', minutes: 300 }, '5-hour', 'نافذة 5\u00a0س'],
    [{ kind: 'week', minutes: 10080 }, 'Weekly', 'أسبوعي'],
    [{ kind: '120m', minutes: 120 }, '2-hour', 'نافذة 2\u00a0س'],
    [{ kind: '45m', minutes: 45 }, '45-minute', 'نافذة 45\u00a0د'],
  ])('window %o is labelled %s', async (window, en, ar) => {
    expect((await limits('en')).windowLabel(window)).toBe(en);
    expect((await limits('ar')).windowLabel(window)).toBe(ar);
  });
});

describe('blockView', () => {
  const block: ClaudeBlock = {
    start: now - 2 * hour,
    end: now + 3 * hour,
    tokens: 1_234_567,
    perMinute: 8_123,
    projected: 2_696_707,
    lastAt: now - 5 * min,
  };

  test('figures in the compact format and the time left to the end', async () => {
    const { blockView } = await limits();
    const view = blockView(block, now + 20 * min);
    expect({ ...view, ends: plain(view!.ends) }).toEqual({ tokens: '1.23M', projected: '2.7M', ends: 'ends in 2 h 40 min' });
  });

  test('a projection below what was used already shows what was used', async () => {
    const { blockView } = await limits();
    expect(blockView({ ...block, projected: 1_000 }, now)?.projected).toBe('1.23M');
  });

  test('gone once its end has come', async () => {
    const { blockView } = await limits();
    expect(blockView(block, block.end - 1)).not.toBeNull();
    expect(blockView(block, block.end)).toBeNull();
  });
});

describe('limitsOf', () => {
  const claude: ClaudeBlock = { start: 0, end: 1, tokens: 2, perMinute: 3, projected: 4, lastAt: 0 };
  const stats = (limits: unknown) => ({ today: { tokens: 0, records: 0 }, days: [], bySource: [], total: { tokens: 0 }, limits }) as LocalStats;

  test.each<[string, unknown, number, boolean]>([
    ['no member (an older collector)', undefined, 0, false],
    ['null', null, 0, false],
    ['nothing seen', { codex: [], claude: null }, 0, false],
    ['both', { codex: [codexWindow(), codexWindow({ kind: 'week' })], claude }, 2, true],
    ['windows that cannot be shown', { codex: [null, { kind: '5h' }, codexWindow({ usedPercent: Number.NaN }), codexWindow({ resetsAt: '2026' as never }), codexWindow()], claude }, 1, true],
    ['a block without figures', { codex: 'none', claude: { start: 0, end: 1 } }, 0, false],
  ])('%s', async (_, member, windows, block) => {
    const { limitsOf } = await limits();
    const found = limitsOf(stats(member));
    expect(found.codex).toHaveLength(windows);
    expect(found.claude !== null).toBe(block);
  });

  test('no statistics at all', async () => {
    const { limitsOf } = await limits();
    expect(limitsOf(null)).toEqual({ codex: [], claudeWindows: [], claude: null });
  });

  test.each<[string, unknown, number]>([
    ['an older collector', { codex: [codexWindow()], claude }, 0],
    ['two from the status line', { claudeWindows: [codexWindow(), codexWindow({ kind: 'week' })], codex: [], claude }, 2],
    ['those that cannot be shown left out', { claudeWindows: [null, codexWindow({ usedPercent: '9' as never }), codexWindow()], claude: null }, 1],
    ['not a list', { claudeWindows: {}, codex: [codexWindow()] }, 0],
  ])("Claude Code's own windows: %s", async (_, member, windows) => {
    const { limitsOf } = await limits();
    expect(limitsOf(stats(member)).claudeWindows).toHaveLength(windows);
  });
});
