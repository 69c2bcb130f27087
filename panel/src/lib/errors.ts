import { message } from './i18n';
import type { MessageKey } from './message_table';

/** What the error line shows: a text in the page's language and, after it,
 *  the host's or the backend's own words, which come in English. */
export interface Problem {
  text: string;
  detail: string | null;
}

// What the engines' fetch rejects with when nothing answers. Matched from the
// start of a message or of a wrapped part only: "upload failed" is no network fault.
const networkFailure = /(^|:\s*)(load failed|failed to fetch|networkerror|network request failed)/i;

export function reasonText(value: unknown): string {
  return value instanceof Error ? value.message : String(value);
}

export function isNetworkFailure(value: unknown): boolean {
  return networkFailure.test(reasonText(value));
}

export function plainProblem(key: MessageKey): Problem {
  return { text: message(key), detail: null };
}

/** A failed call's own text behind a translated lead-in that says what
 *  failed: under Arabic, an English text alone would not say even that. */
export function problem(lead: MessageKey, value: unknown): Problem {
  if (isNetworkFailure(value)) return plainProblem('error_network');
  const detail = reasonText(value).replace(/^\w*Error:\s*/, '').trim();
  return { text: message(lead), detail: detail === '' ? message('error_generic') : detail };
}

/** The error line as one text, for tooltips and tests. */
export function problemText(p: Problem): string {
  return p.detail === null ? p.text : `${p.text} ${p.detail}`;
}

/** The collector's failures: it could not be started at all, or it ran and
 *  gave nothing usable. Its own words stay as the detail. */
export function statsProblem(value: unknown): Problem {
  const detail = reasonText(value).trim();
  const missing = /^(failed to run collector|cannot locate app executable)\b/.test(detail);
  return { text: message(missing ? 'error_stats_missing' : 'error_stats_unreadable'), detail: detail === '' ? null : detail };
}
