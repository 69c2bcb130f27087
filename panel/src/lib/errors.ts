import { message } from './i18n';

const networkHints = ['load failed', 'failed to fetch', 'networkerror', 'network request failed'];

/** One text for the error line out of whatever a failed call rejected with. */
export function errorMessage(value: unknown): string {
  const raw = value instanceof Error ? value.message : String(value);
  const lower = raw.toLowerCase();
  if (networkHints.some((hint) => lower.includes(hint))) return message('error_network');
  const text = raw.replace(/^\w*Error:\s*/, '').trim();
  return text === '' ? message('error_generic') : text;
}
