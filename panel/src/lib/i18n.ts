import { messages, type MessageKey } from './message_table';

export const locales = ['en', 'ar'] as const;
export type Locale = (typeof locales)[number];
export const baseLocale: Locale = 'en';

export const localeStorageKey = 'brindlewick.locale';

const rtlLanguages = new Set(['ar', 'dv', 'fa', 'he', 'ks', 'ku', 'ps', 'sd', 'ug', 'ur', 'yi']);

let settled: Locale | null = null;

function readStored(): string | null {
  try {
    return localStorage.getItem(localeStorageKey);
  } catch {
    return null;
  }
}

/** Whether storage now holds the code: some refuse the write, and some
 *  take it and keep nothing. */
function writeStored(code: string): boolean {
  try {
    localStorage.setItem(localeStorageKey, code);
  } catch {
    return false;
  }
  return readStored() === code;
}

function canonical(value: string | null): Locale | null {
  if (value == null) return null;
  const lower = value.toLowerCase();
  return locales.find((l) => l === lower) ?? null;
}

/** The locale in force; the first call of a page's life also stores it, so
 *  storage always holds an explicit, canonical code after the first start. */
export function currentLocale(): Locale {
  if (settled) return settled;
  const locale = canonical(readStored()) ?? baseLocale;
  settled = locale;
  writeStored(locale);
  return locale;
}

export function textDirection(locale: string): 'ltr' | 'rtl' {
  try {
    const info = new Intl.Locale(locale) as Intl.Locale & {
      textInfo?: { direction?: string };
      getTextInfo?: () => { direction?: string };
    };
    const direction = info.getTextInfo?.().direction ?? info.textInfo?.direction;
    if (direction === 'ltr' || direction === 'rtl') return direction;
  } catch {
    // Malformed tag: fall through to the language list.
  }
  const language = locale.split('-')[0].toLowerCase();
  return rtlLanguages.has(language) ? 'rtl' : 'ltr';
}

export function switchLocale(code: Locale, reload: () => void = () => location.reload()): void {
  const before = currentLocale();
  // The page comes back in the stored language: without it stored, it would
  // come back in the old one, and the account's locale would switch it again.
  if (writeStored(code) && code !== before) reload();
}

export function message(key: MessageKey, params: Record<string, string | number> = {}): string {
  const entry = messages[key];
  const text: string = currentLocale() === 'en' ? entry.en : entry.ar;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    name in params ? String(params[name]) : whole,
  );
}
