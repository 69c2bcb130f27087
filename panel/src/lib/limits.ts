import { formatCompact } from './format';
import { message } from './i18n';
import { dateLocale } from './time';
import type { ClaudeBlock, CodexWindow, LocalStats } from './types';

const minuteMs = 60_000;
const dayMinutes = 24 * 60;
const weekMinutes = 7 * dayMinutes;

/** How close a window is to its limit: amber above 80 %, red above 95 %. */
export type LimitLevel = 'normal' | 'high' | 'critical';

export function limitLevel(percent: number): LimitLevel {
  return percent > 95 ? 'critical' : percent > 80 ? 'high' : 'normal';
}

// Percentages are figures: written the English way in either language.
const percentFormat = new Intl.NumberFormat('en', { style: 'percent', maximumFractionDigits: 1 });

export function formatPercent(percent: number): string {
  return percentFormat.format(percent / 100);
}

/** A span of time to come, in whole minutes rounded up: "1 min" is left
 *  until the very end, never "0 min". */
export function durationText(ms: number): string {
  const total = Math.max(1, Math.ceil(ms / minuteMs));
  const hours = Math.floor(total / 60);
  const minutes = total % 60;
  if (hours === 0) return message('duration_minutes', { minutes });
  if (minutes === 0) return message('duration_hours', { hours });
  return message('duration_hours_minutes', { hours, minutes });
}

/** When a window resets: a countdown within a day, then the weekday and
 *  time in the page's zone; a week or more away the weekday alone would
 *  name today, so the date stands instead. */
export function resetText(resetsAt: number, now: number, locale: string, zone: string): string {
  const left = resetsAt - now;
  if (left <= 0) return message('limits_reset_done');
  if (Math.ceil(left / minuteMs) < dayMinutes) return message('limits_resets_in', { time: durationText(left) });
  const when: Intl.DateTimeFormatOptions =
    left < 6 * dayMinutes * minuteMs ? { weekday: 'short' } : { month: 'short', day: 'numeric' };
  const time = new Intl.DateTimeFormat(dateLocale(locale), {
    ...when,
    hour: '2-digit',
    minute: '2-digit',
    hourCycle: 'h23',
    timeZone: zone,
  }).format(resetsAt);
  // A narrow panel wraps the words before the time, never inside it.
  return message('limits_resets_at', { time: time.replace(/ /g, '\u00a0') });
}

export function windowLabel(window: Pick<CodexWindow, 'kind' | 'minutes'>): string {
  const minutes = Number.isFinite(window.minutes) ? window.minutes : Number.parseInt(window.kind, 10);
  if (minutes === weekMinutes || window.kind === 'week') return message('limits_window_week');
  if (minutes > 0 && minutes % 60 === 0) return message('limits_window_hours', { hours: minutes / 60 });
  if (minutes > 0) return message('limits_window_minutes', { minutes });
  return window.kind;
}

export interface WindowView {
  label: string;
  /** What the bar shows, 0–100. */
  value: number;
  percent: string;
  level: LimitLevel;
  /** When the window resets or that it has; null when the log did not say. */
  when: string | null;
  passed: boolean;
}

/** A window the collector saw still running may have passed since: the
 *  page's clock moves on between reads. */
export function windowView(window: CodexWindow, now: number, locale: string, zone: string): WindowView {
  const passed = window.passed === true || (window.resetsAt != null && now >= window.resetsAt);
  const used = passed ? 0 : window.usedPercent;
  return {
    label: windowLabel(window),
    value: Math.round(Math.min(100, Math.max(0, used)) * 10) / 10,
    percent: formatPercent(used),
    level: limitLevel(used),
    when: passed ? message('limits_reset_done') : window.resetsAt != null ? resetText(window.resetsAt, now, locale, zone) : null,
    passed,
  };
}

export interface BlockView {
  tokens: string;
  projected: string;
  ends: string;
}

/** The block in progress; none once its end has come while the page stood open. */
export function blockView(block: ClaudeBlock, now: number): BlockView | null {
  if (now >= block.end) return null;
  return {
    tokens: formatCompact(block.tokens),
    projected: formatCompact(Math.max(block.tokens, block.projected)),
    ends: message('limits_ends_in', { time: durationText(block.end - now) }),
  };
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const isInstant = (value: unknown): value is number | null => value === null || isNumber(value);

/** The windows and the block the statistics carry, leaving out what cannot
 *  be shown; an older collector has no limits at all. */
export function limitsOf(stats: LocalStats | null): { codex: CodexWindow[]; claudeWindows: CodexWindow[]; claude: ClaudeBlock | null } {
  const limits: unknown = stats?.limits;
  if (limits === null || typeof limits !== 'object') return { codex: [], claudeWindows: [], claude: null };
  const { codex, claudeWindows, claude } = limits as { codex?: unknown; claudeWindows?: unknown; claude?: unknown };
  const readable = (list: unknown) =>
    (Array.isArray(list) ? list : []).filter(
      (w): w is CodexWindow => w !== null && typeof w === 'object' && isNumber(w.usedPercent) && isInstant(w.resetsAt ?? null),
    );
  const block =
    claude !== null && typeof claude === 'object' && ['end', 'tokens', 'projected'].every((k) => isNumber((claude as Record<string, unknown>)[k]))
      ? (claude as ClaudeBlock)
      : null;
  return { codex: readable(codex), claudeWindows: readable(claudeWindows), claude: block };
}
