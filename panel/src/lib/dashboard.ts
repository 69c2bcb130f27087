import { dateLocale } from './time';
import type { LocalStats, Overview, ToolCode } from './types';

export const toolLabels: Record<string, string> = { claude_code: 'Claude', codex: 'OpenAI' };

export interface ChartPoint {
  label: string;
  tokens: number;
  cost?: number;
  day?: unknown;
}

function shortDate(date: Date, locale: string, timeZone: string): string {
  return new Intl.DateTimeFormat(dateLocale(locale), { month: 'short', day: 'numeric', timeZone }).format(date);
}

const calendarDate = /^\d{4}-\d{2}-\d{2}$/;

/** Label of a backend day. An instant is shown in the chosen zone; a bare
 *  calendar date names its day already and must not shift across zones. */
export function dayLabel(day: unknown, locale: string, zone: string): string {
  if (typeof day === 'string' && calendarDate.test(day)) {
    return shortDate(new Date(`${day}T12:00:00Z`), locale, 'UTC');
  }
  const date = new Date(day as string | number);
  return Number.isNaN(date.getTime()) ? String(day) : shortDate(date, locale, zone);
}

/** Whose figures the dashboard shows. Signed in, the account's once its
 *  overview has come; none while it first loads; this machine's, and said
 *  so, when it could not be had. */
export type FiguresSource = 'account' | 'local' | 'pending';

export function figuresSource(signedIn: boolean, hasOverview: boolean, overviewFailed: boolean): FiguresSource {
  if (!signedIn) return 'local';
  if (hasOverview) return 'account';
  return overviewFailed ? 'local' : 'pending';
}

/** The account's days, from its overview alone. */
export function accountChart(overview: Overview, locale: string, zone: string): ChartPoint[] {
  return (overview.series ?? []).map((entry) => ({
    label: dayLabel(entry.day, locale, zone),
    tokens: entry.tokens,
    cost: entry.cost,
    day: entry.day,
  }));
}

/** This machine's days, from its local statistics alone. They carry no
 *  day to ask the account for. */
export function localChart(stats: LocalStats, locale: string): ChartPoint[] {
  // Local days are calendar dates: noon UTC keeps them on their own day.
  return (stats.days ?? []).map((entry) => ({
    label: shortDate(new Date(`${entry.day}T12:00:00Z`), locale, 'UTC'),
    tokens: entry.tokens,
  }));
}

export function chartMax(points: ChartPoint[]): number {
  return Math.max(1, ...points.map((p) => p.tokens));
}

export const chartHeight = 64;
export const slotWidth = 8;

export interface Bar {
  x: number;
  y: number;
  width: number;
  height: number;
  fill: string;
}

export function barFor(point: ChartPoint, index: number, count: number, max: number, hovered: number | null): Bar {
  const height = Math.max((point.tokens / max) * 60, point.tokens > 0 ? 2 : 0.75);
  const fill =
    index === hovered ? '#b8f0dd' : index === count - 1 ? '#7fd7bc' : 'rgba(127,215,188,0.45)';
  return { x: slotWidth * index + 1.5, y: chartHeight - height, width: 5, height, fill };
}

export function barPercent(value: number, reference: number | null | undefined): number {
  const ref = reference ? reference : 1;
  return (value / ref) * 100;
}

export function repoLabel(repository: string): string {
  const rest = repository.split('/').slice(1).join('/');
  return rest === '' ? repository : rest;
}

export interface SourceRow {
  label: string;
  tool: ToolCode;
  tokens: number;
}

/** Sources sharing a label and a tool are one row; the largest comes first,
 *  and equal rows keep the order of their first entry. */
export function sourceRows(stats: LocalStats | null): SourceRow[] {
  const rows: SourceRow[] = [];
  for (const entry of stats?.bySource ?? []) {
    const label =
      (entry.name ?? '').trim() || (Object.hasOwn(toolLabels, entry.tool) ? toolLabels[entry.tool] : entry.tool);
    const row = rows.find((r) => r.label === label && r.tool === entry.tool);
    if (row) row.tokens += entry.tokens;
    else rows.push({ label, tool: entry.tool, tokens: entry.tokens });
  }
  return rows.sort((a, b) => b.tokens - a.tokens);
}
