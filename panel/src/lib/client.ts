import { ConvexHttpClient } from 'convex/browser';
import { invoke } from './bridge';
import { plainProblem, problem, reasonText } from './errors';
import { currentLocale, locales, switchLocale, type Locale } from './i18n';
import { account, figures, scope, session, systemZone } from './state.svelte';
import { zoneOrSystem } from './time';
import type { DeviceAuth, Overview, RuntimeConfig, UserRecord } from './types';

const revoked = 'session-revoked';

/** The account service refused the access token. It does so as soon as the
 *  device is revoked, long before the token would run out. */
class AccessRefused extends Error {}

// The function API answers 560 for a function that failed, with its message.
const functionFailed = 560;

/** The `message` of a JSON error answer, the one part meant to be read. */
function jsonMessage(text: string): string | null {
  try {
    const message = (JSON.parse(text) as { message?: unknown } | null)?.message;
    return typeof message === 'string' && message.trim() !== '' ? message.trim() : null;
  } catch {
    return null;
  }
}

/** The function path a request calls, to name its failure as the token
 *  refresh names its own ("refresh-token 503"). */
function callName(input: RequestInfo | URL, init?: RequestInit): string {
  try {
    const path = (JSON.parse(String(init?.body)) as { path?: unknown }).path;
    if (typeof path === 'string') return path;
  } catch {
    // Not a function call: named by its address below.
  }
  const url = input instanceof Request ? input.url : String(input);
  return url.slice(url.lastIndexOf('/') + 1);
}

// The function client makes an answer it cannot use into an error: of the
// whole body for any status but 560, of the parser's complaint (quoting the
// body) for one that is no JSON. A gateway's HTML page or a service's JSON
// record would then stand on the error line; the service's own message, or
// the call and its status, stands there instead.
const answeringFetch: typeof fetch = async (input, init) => {
  const response = await fetch(input, init);
  const text = await response.text();
  const failed = !response.ok && response.status !== functionFailed;
  let answer: { status?: unknown } | null = null;
  try {
    answer = JSON.parse(text);
  } catch {
    // Told below, by its status.
  }
  const known = answer !== null && typeof answer === 'object' && (answer.status === 'success' || answer.status === 'error');
  if (failed || !known) {
    const message = jsonMessage(text) ?? `${callName(input, init)} ${response.status}`;
    throw response.status === 401 ? new AccessRefused(message) : new Error(message);
  }
  return new Response(text, { status: response.status, statusText: response.statusText, headers: response.headers });
};

let client: ConvexHttpClient | null = null;
let dayTimer: ReturnType<typeof setTimeout> | null = null;

// The HTTP client takes function paths as plain strings; its typings want
// generated references, which this page has none of.
type AnyRef = Parameters<ConvexHttpClient['query']>[0];
const fn = (path: string) => path as unknown as AnyRef;
type AnyMutation = Parameters<ConvexHttpClient['mutation']>[0];
const mut = (path: string) => path as unknown as AnyMutation;

/** A token is reused while more than a minute of its life is left; otherwise
 *  the device session buys a new one, kept only in this page's copy. */
export async function ensureAccessToken(config: RuntimeConfig, auth: DeviceAuth): Promise<string> {
  if (auth.exp * 1000 - Date.now() > 60_000) return auth.token;
  const response = await fetch(`${config.webBase}/api/refresh-token`, {
    method: 'POST',
    headers: { authorization: `Bearer ${auth.sessionId}`, 'content-type': 'application/json' },
    body: JSON.stringify({ template: 'convex' }),
  });
  if (response.status === 401) throw new Error(revoked);
  if (!response.ok) throw new Error(`refresh-token ${response.status}`);
  const body = (await response.json().catch(() => null)) as { token?: unknown; exp?: unknown } | null;
  // A success without a token would leave the page sending "undefined" as
  // its credential; treat it as the failure it is.
  if (typeof body?.token !== 'string') throw new Error('refresh-token: no token in the answer');
  auth.token = body.token;
  auth.exp = typeof body.exp === 'number' ? body.exp : 0;
  return body.token;
}

async function authenticate(config: RuntimeConfig, auth: DeviceAuth): Promise<ConvexHttpClient> {
  const token = await ensureAccessToken(config, auth);
  client ??= new ConvexHttpClient(config.convexUrl, { logger: false, fetch: answeringFetch });
  client.setAuth(token);
  return client;
}

/** Runs calls with a valid token. A token the service refuses is replaced
 *  once through the device session, whose refusal in turn means revoked. */
async function withAccess<T>(config: RuntimeConfig, auth: DeviceAuth, calls: (c: ConvexHttpClient) => Promise<T>): Promise<T> {
  try {
    return await calls(await authenticate(config, auth));
  } catch (reason) {
    if (!(reason instanceof AccessRefused)) throw reason;
    auth.exp = 0;
    return await calls(await authenticate(config, auth));
  }
}

function overviewArgs(day?: string): Record<string, unknown> {
  return {
    range: '30D',
    timezone: scope.zone,
    ...(scope.log ? { logId: scope.log.id } : {}),
    ...(day !== undefined ? { day } : {}),
  };
}

export async function loadOverview(): Promise<void> {
  const { config, auth } = account;
  if (!config || !auth) return;
  try {
    const overview = (await withAccess(config, auth, (c) => c.query(fn('dashboard:overview'), overviewArgs()))) as Overview;
    figures.overview = overview;
    figures.overviewFailed = false;
    if (!scope.log) scope.knownLogs = overview.logs ?? [];
  } catch (reason) {
    if (reasonText(reason) === revoked) {
      // The session is dead either way: even if the stored credentials cannot
      // be removed, the page stops using them.
      await invoke('clear_auth').catch(() => undefined);
      account.auth = null;
      figures.overviewFailed = false;
      figures.error = plainProblem('error_revoked');
    } else {
      figures.overviewFailed = true;
      figures.error = problem('lead_account', reason);
    }
    return;
  }
  await adoptAccountLocale();
  if (!session.timezonePushed) await pushTimezone();
}

export async function adoptAccountLocale(): Promise<void> {
  if (session.localeAdopted || !client) return;
  session.localeAdopted = true;
  try {
    const user = (await client.query(fn('users:me'), {})) as UserRecord | null;
    const locale = user?.locale;
    if (locales.includes(locale as Locale) && locale !== currentLocale()) switchLocale(locale as Locale);
  } catch {
    session.localeAdopted = false;
  }
}

/** Without an argument the zone comes from the stored settings; an explicit
 *  null means "automatic". Either way an unusable zone becomes the system's. */
export async function pushTimezone(zone?: string | null): Promise<void> {
  if (!client) return;
  try {
    const chosen = zone === undefined ? (await invoke('get_settings')).timezone : zone;
    const target = zoneOrSystem(chosen ?? systemZone, systemZone);
    const user = (await client.query(fn('users:me'), {})) as UserRecord | null;
    if (user != null && user.timezone !== target) {
      await client.mutation(mut('users:setTimezone'), { timezone: target });
    }
    session.timezonePushed = true;
  } catch {
    session.timezonePushed = false;
  }
}

export async function pushTimezoneNow(zone: string | null): Promise<void> {
  const { config, auth } = account;
  if (!config || !auth) return;
  try {
    await authenticate(config, auth);
    await pushTimezone(zone);
  } catch {
    session.timezonePushed = false;
  }
}

export async function pushLocale(locale: Locale): Promise<void> {
  const { config, auth } = account;
  if (!config || !auth) return;
  try {
    await withAccess(config, auth, (c) => c.mutation(mut('users:setLocale'), { locale }));
  } catch {
    // The language switch goes ahead regardless.
  }
}

/** Keeps the rows on the day under the pointer, but only once the pointer
 *  has rested there, so sweeping across the chart asks nothing. */
export function focusOnDay(day: string | undefined): void {
  if (dayTimer) clearTimeout(dayTimer);
  dayTimer = null;
  if (day === undefined) {
    scope.day = null;
    scope.dayOverview = null;
    return;
  }
  dayTimer = setTimeout(() => {
    dayTimer = null;
    scope.day = day;
    void loadDayOverview(day);
  }, 350);
}

export async function loadDayOverview(day: string): Promise<void> {
  const { config, auth } = account;
  if (!config || !auth) return;
  try {
    const result = (await withAccess(config, auth, (c) => c.query(fn('dashboard:overview'), overviewArgs(day)))) as Overview;
    // An answer for a day the pointer has since left must not replace the rows.
    if (scope.day === day) scope.dayOverview = result;
  } catch {
    // Day breakdowns are a nicety; the 30-day rows stay.
  }
}
