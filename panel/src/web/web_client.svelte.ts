// The web dashboard's side of the function API: the same functions the
// panel calls, asked with this browser's session cookie and its page's form
// token, never with an access token.
import { problem } from '../lib/errors';
import { locales, currentLocale, switchLocale, type Locale } from '../lib/i18n';
import { figures, scope } from '../lib/state.svelte';
import type { Overview, UserRecord } from '../lib/types';

export type Range = '7D' | '30D' | '90D' | 'all';

export interface DeviceRow {
  id: string;
  label: string;
  createdAt: number;
  lastUsedAt: number;
  status: 'active' | 'idle' | 'revoked';
}

export interface TokenRow {
  id: string;
  source: string;
  machine: string;
  createdAt: number;
  status: 'active' | 'revoked';
}

function formToken(): string {
  return document.querySelector<HTMLMetaElement>('meta[name="bw-csrf"]')?.content ?? '';
}

/** Signed out meanwhile (elsewhere, or the session ran out): back to the form. */
class SignedOut extends Error {}

export async function call<T>(kind: 'query' | 'mutation', path: string, args: Record<string, unknown> = {}): Promise<T> {
  const response = await fetch(`/api/${kind}`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'content-type': 'application/json', 'x-brindlewick-csrf': formToken() },
    body: JSON.stringify({ path, args, format: 'json' }),
  });
  const text = await response.text();
  if (response.status === 401 || response.status === 403) {
    location.assign('/dashboard');
    throw new SignedOut(text.trim());
  }
  let answer: { status?: string; value?: unknown; errorMessage?: string } | null = null;
  try {
    answer = JSON.parse(text);
  } catch {
    // Said below by its status.
  }
  if (answer?.status === 'success') return answer.value as T;
  throw new Error(answer?.errorMessage ?? (text.trim() || `${path} ${response.status}`));
}

export const web = $state({
  range: '30D' as Range,
  user: null as UserRecord | null,
  devices: [] as DeviceRow[],
  tokens: [] as TokenRow[],
  newToken: null as string | null,
  loading: true,
});

function overviewArgs(day?: string): Record<string, unknown> {
  return {
    range: web.range,
    timezone: scope.zone,
    ...(scope.log ? { logId: scope.log.id } : {}),
    ...(day !== undefined ? { day } : {}),
  };
}

export async function loadOverview(): Promise<void> {
  web.loading = true;
  try {
    const overview = await call<Overview>('query', 'dashboard:overview', overviewArgs());
    figures.overview = overview;
    figures.overviewFailed = false;
    figures.error = null;
    if (!scope.log) scope.knownLogs = overview.logs ?? [];
  } catch (reason) {
    if (reason instanceof SignedOut) return;
    figures.overviewFailed = true;
    figures.error = problem('lead_account', reason);
  } finally {
    web.loading = false;
  }
}

export async function loadAccount(): Promise<void> {
  const [devices, tokens] = await Promise.all([
    call<DeviceRow[]>('query', 'devices:list'),
    call<TokenRow[]>('query', 'tokens:list'),
  ]);
  web.devices = devices;
  web.tokens = tokens;
}

/** The user's zone and language, from its settings; the page reloads once
 *  should the language differ from the one it was drawn in. */
export async function start(): Promise<void> {
  try {
    web.user = await call<UserRecord | null>('query', 'users:me');
  } catch (reason) {
    if (!(reason instanceof SignedOut)) figures.error = problem('lead_account', reason);
    return;
  }
  const locale = web.user?.locale;
  if (locales.includes(locale as Locale) && locale !== currentLocale()) switchLocale(locale as Locale);
  if (web.user?.timezone) scope.zone = web.user.timezone;
  await Promise.all([loadOverview(), loadAccount().catch((reason) => (figures.error = problem('lead_account', reason)))]);
}

export async function chooseRange(range: Range): Promise<void> {
  web.range = range;
  scope.day = null;
  scope.dayOverview = null;
  await loadOverview();
}

export async function pickLog(entry: { id: string; name: string; tokens: number }): Promise<void> {
  scope.log = scope.log?.id === entry.id ? null : entry;
  await loadOverview();
}

let dayTimer: ReturnType<typeof setTimeout> | null = null;

/** As in the panel: the rows follow a day the pointer rests on. */
export function focusOnDay(day: string | undefined): void {
  if (dayTimer) clearTimeout(dayTimer);
  dayTimer = null;
  if (day === undefined) {
    scope.day = null;
    scope.dayOverview = null;
    return;
  }
  dayTimer = setTimeout(async () => {
    dayTimer = null;
    scope.day = day;
    try {
      const result = await call<Overview>('query', 'dashboard:overview', overviewArgs(day));
      if (scope.day === day) scope.dayOverview = result;
    } catch {
      // The range's rows stay.
    }
  }, 350);
}

export async function chooseLocale(code: Locale): Promise<void> {
  // Kept with the account, so that the app and other browsers follow.
  await call('mutation', 'users:setLocale', { locale: code }).catch(() => undefined);
  switchLocale(code);
}

async function act(run: () => Promise<unknown>): Promise<void> {
  try {
    await run();
    await loadAccount();
  } catch (reason) {
    if (!(reason instanceof SignedOut)) figures.error = problem('lead_account', reason);
  }
}

export const revokeDevice = (id: string) => act(() => call('mutation', 'devices:revoke', { id }));
export const revokeToken = (id: string) => act(() => call('mutation', 'tokens:revoke', { id }));
export const createToken = (source: string, machine: string) =>
  act(async () => {
    const made = await call<{ id: string; token: string }>('mutation', 'tokens:create', { source, machine });
    web.newToken = made.token;
  });

