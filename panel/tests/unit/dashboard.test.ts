import { describe, expect, test } from 'vitest';
import { formatCompact, formatCost, formatCount } from '../../src/lib/format';
import { accountChart, barFor, barPercent, chartMax, dayLabel, figuresSource, localChart, repoLabel, sourceRows } from '../../src/lib/dashboard';
import { maskToken } from '../../src/lib/collector';
import type { LocalStats, Overview } from '../../src/lib/types';

describe('figures', () => {
  test.each([
    [0, '0'],
    [999, '999'],
    [1_234, '1.23K'],
    [12_345, '12.35K'],
    [1_500_000, '1.5M'],
    [999_999, '1M'],
    [1_000_000_000, '1B'],
    [1_500_000_000_000, '1.5T'],
  ])('formatCompact(%d) = %s', (n, text) => expect(formatCompact(n)).toBe(text));

  test.each([
    [0, '$0.00'],
    [12.5, '$12.50'],
    [1_234.5, '$1.23K'],
    [1_234_567, '$1.23M'],
  ])('formatCost(%d) = %s', (n, text) => expect(formatCost(n)).toBe(text));

  test('request counts are grouped the English way', () => {
    expect(formatCount(1234)).toBe('1,234');
    expect(formatCount(1_234_567)).toBe('1,234,567');
  });
});

describe('rows', () => {
  test.each([
    ['github.com/acme/api', 'acme/api'],
    ['acme/api', 'api'],
    ['solo', 'solo'],
    ['host/', 'host/'],
    ['a/b/c/d', 'b/c/d'],
  ])('repoLabel(%s) = %s', (repo, label) => expect(repoLabel(repo)).toBe(label));

  test.each<[number, number | null | undefined, number]>([
    [50, 200, 25],
    [200, 200, 100],
    [3, 0, 300],
    [3, undefined, 300],
    [0, 10, 0],
  ])('barPercent(%d, %s) = %d', (v, ref, pct) => expect(barPercent(v, ref)).toBe(pct));

  test('local sources merge by label and tool, keep first place on ties, largest first', () => {
    const stats = {
      bySource: [
        { name: 'Work', tool: 'claude_code', tokens: 100 },
        { name: '   ', tool: 'codex', tokens: 300 },
        { name: '', tool: 'other', tokens: 50 },
        { name: ' Work ', tool: 'claude_code', tokens: 250 },
        { name: 'Work', tool: 'codex', tokens: 50 },
        { name: '', tool: 'constructor', tokens: 1 },
      ],
    } as unknown as LocalStats;
    expect(sourceRows(stats)).toEqual([
      { label: 'Work', tool: 'claude_code', tokens: 350 },
      { label: 'OpenAI', tool: 'codex', tokens: 300 },
      { label: 'other', tool: 'other', tokens: 50 },
      { label: 'Work', tool: 'codex', tokens: 50 },
      { label: 'constructor', tool: 'constructor', tokens: 1 },
    ]);
    expect(sourceRows(null)).toEqual([]);
  });

  test.each([
    ['short', 'short'],
    ['12345678901234', '12345678901234'],
    ['123456789012345', '12345678••••••••••2345'],
    ['sk-abcdefgh-XXXXXXXXXXXX-wxyz', 'sk-abcde••••••••••wxyz'],
  ])('maskToken(%s) = %s', (token, shown) => {
    expect(maskToken(token)).toBe(shown);
    if (token.length > 14) expect(maskToken(token)).toHaveLength(22);
  });
});

describe('whose figures', () => {
  test.each([
    ['signed out', false, false, false, 'local'],
    ['signed out, an old overview still loaded', false, true, false, 'local'],
    ['signed in, the overview loaded', true, true, false, 'account'],
    ['signed in, an older overview kept through a failed reload', true, true, true, 'account'],
    ['signed in, the first overview on its way', true, false, false, 'pending'],
    ['signed in, no overview to be had', true, false, true, 'local'],
  ] as const)('%s: %s', (_, signedIn, hasOverview, failed, source) => {
    expect(figuresSource(signedIn, hasOverview, failed)).toBe(source);
  });
});

describe('chart', () => {
  const point = (tokens: number) => ({ label: '', tokens });

  test.each([
    ['an empty day shows a sliver', 0, 1_000_000, 0.75],
    ['a tiny day stays visible', 1, 1_000_000, 2],
    ['the largest day is 60 high', 1_000_000, 1_000_000, 60],
    ['half the largest is 30 high', 500_000, 1_000_000, 30],
  ])('%s', (_, tokens, max, height) => {
    const bar = barFor(point(tokens), 3, 10, max, null);
    expect(bar.height).toBeCloseTo(height);
    expect(bar.y).toBeCloseTo(64 - height);
    expect(bar.x).toBe(25.5);
    expect(bar.width).toBe(5);
  });

  test.each([
    ['today, not hovered', 4, null, '#7fd7bc'],
    ['today, hovered', 4, 4, '#b8f0dd'],
    ['another day', 1, 4, 'rgba(127,215,188,0.45)'],
    ['another day, hovered', 1, 1, '#b8f0dd'],
  ])('%s', (_, index, hovered, fill) => {
    expect(barFor(point(5), index, 5, 10, hovered).fill).toBe(fill);
  });

  test('a single point is today; the maximum is never below 1', () => {
    expect(barFor(point(0), 0, 1, chartMax([point(0)]), null)).toMatchObject({ fill: '#7fd7bc', x: 1.5 });
    expect(chartMax([])).toBe(1);
    expect(chartMax([point(7), point(3)])).toBe(7);
  });

  const stats = { days: [{ day: '2025-05-03', tokens: 5 }] } as unknown as LocalStats;

  test.each(['Pacific/Kiritimati', 'Pacific/Pago_Pago', 'UTC'])('local days read as their own date in %s', (zone) => {
    const before = process.env.TZ;
    process.env.TZ = zone;
    try {
      const [p] = localChart(stats, 'en');
      expect(p).toEqual({ label: 'May 3', tokens: 5 });
    } finally {
      if (before === undefined) delete process.env.TZ;
      else process.env.TZ = before;
    }
  });

  test('Arabic labels use Arabic month names and digits', () => {
    const [p] = localChart(stats, 'ar');
    expect(p.label).toMatch(/٣/);
    expect(p.label).toMatch(/مايو/);
  });

  test.each(['Pacific/Kiritimati', 'Pacific/Pago_Pago', 'UTC'])('account days read as their own date in %s and are carried back unchanged', (zone) => {
    const before = process.env.TZ;
    process.env.TZ = zone;
    try {
      const overview = { series: [{ day: '2025-05-03', tokens: 9, cost: 0.5 }] } as unknown as Overview;
      expect(accountChart(overview, 'en')).toEqual([{ label: 'May 3', tokens: 9, cost: 0.5, day: '2025-05-03' }]);
    } finally {
      if (before === undefined) delete process.env.TZ;
      else process.env.TZ = before;
    }
    expect(localChart({} as LocalStats, 'en')).toEqual([]);
  });

  test('a day that is not a calendar date shows as sent rather than as a wrong date', () => {
    expect(dayLabel('2025-05-03T00:00:00Z', 'en')).toBe('2025-05-03T00:00:00Z');
  });
});
