import { invoke, listen, tellPainted } from './bridge';
import { loadOverview } from './client';
import { plainProblem, problem, statsProblem } from './errors';
import { account, activity, figures, scope, session, settingsState, systemZone, view } from './state.svelte';
import { CollectorForm } from './collector_form.svelte';
import { zoneOrSystem } from './time';
import type { CollectorConfig, LocalStats, LogEntry } from './types';
import { defaultCollectorConfig } from './collector';

const statsEveryMs = 60_000;
const clockEveryMs = 60_000;
/** How long a click's panel waits for the first figures before it shows. */
export const firstFiguresWaitMs = 400;

let timersStarted = false;

/** Runs once when the page is created; nothing waits for it. */
export async function start(): Promise<void> {
  account.config = await invoke('get_config');
  account.auth = await invoke('load_auth');
  listen('sync-state', onSyncState);
  try {
    const settings = await invoke('get_settings');
    scope.zone = zoneOrSystem(settings?.timezone ?? systemZone, systemZone);
  } catch {
    // Start with the system's zone.
  }
  await refresh();
  if (!timersStarted) {
    timersStarted = true;
    setInterval(() => void loadStats(), statsEveryMs);
  }
}

/** Tells the host once the page is drawn with its first figures, or as it
 *  is after a short wait should they take longer: the host shows the window
 *  only then. A frame is drawn once the one after it is being prepared. */
export async function tellPaintedOnceDrawn(started: Promise<void>): Promise<void> {
  await Promise.race([
    started.catch(() => undefined),
    new Promise((resolve) => setTimeout(resolve, firstFiguresWaitMs)),
  ]);
  await new Promise(requestAnimationFrame);
  await new Promise(requestAnimationFrame);
  tellPainted();
}

/** Keeps the footer's "synced …m ago" honest while the panel sits open. */
export function startClock(): void {
  setInterval(() => {
    view.now = Date.now();
  }, clockEveryMs);
}

export async function refresh(): Promise<void> {
  activity.loading = true;
  figures.error = null;
  await Promise.all([account.auth ? loadOverview() : Promise.resolve(), loadStats()]);
  try {
    figures.lastSyncAt = await invoke('last_sync_at');
  } catch {
    figures.lastSyncAt = null;
  }
  view.now = Date.now();
  activity.loading = false;
}

export async function loadStats(): Promise<void> {
  let output: string;
  try {
    output = await invoke('get_stats');
  } catch (reason) {
    figures.error = statsProblem(reason);
    figures.statsFailed = true;
    return;
  }
  let stats: unknown = null;
  try {
    stats = JSON.parse(output);
  } catch {
    // The parser's own words ("Unexpected end of JSON input") tell a user nothing.
  }
  // Anything but an object would leave the dashboard nothing to read.
  if (stats === null || typeof stats !== 'object' || Array.isArray(stats)) {
    figures.error = plainProblem('error_stats_unreadable');
    figures.statsFailed = true;
    return;
  }
  figures.localStats = stats as LocalStats;
  figures.statsFailed = false;
}

export function onSyncState(payload: unknown): void {
  if (payload === 'started') {
    activity.syncing = true;
    return;
  }
  activity.syncing = false;
  if (payload === 'error') figures.error = plainProblem('error_background_sync');
  else void refresh();
}

export async function runSyncNow(): Promise<void> {
  if (activity.syncing) return;
  activity.syncing = true;
  figures.error = null;
  try {
    await invoke('sync_now');
    await refresh();
  } catch (reason) {
    figures.error = problem('lead_sync', reason);
  } finally {
    activity.syncing = false;
  }
}

let signInAttempt = 0;

export async function signIn(): Promise<void> {
  if (activity.signingIn) return;
  const attempt = ++signInAttempt;
  const current = () => attempt === signInAttempt;
  activity.signingIn = true;
  figures.error = null;
  try {
    const { uploads, ...auth } = await invoke('sign_in');
    // A callback can beat the cancel to the host, which then keeps the
    // credentials, so even an attempt given up on signs the page in.
    if (account.auth === null) {
      account.auth = auth;
      session.localeAdopted = false;
      session.timezonePushed = false;
      await refresh();
      // Signed in either way; the first sync says the rest.
      if (uploads?.status === 'failed') figures.error = problem('lead_uploads', uploads.message ?? '');
    }
  } catch (reason) {
    // The failure of an attempt given up on ("sign-in cancelled") is news to no one.
    if (current()) figures.error = problem('lead_sign_in', reason);
  } finally {
    if (current()) activity.signingIn = false;
  }
}

/** Gives up on the sign-in at once; the host then closes its listener, so
 *  the browser's callback can no longer sign this device in. */
export function cancelSignIn(): void {
  signInAttempt++;
  activity.signingIn = false;
  // Nothing to tell the user should it fail: the page already stopped waiting.
  void invoke('cancel_sign_in').catch(() => undefined);
}

export async function signOut(): Promise<void> {
  try {
    await invoke('clear_auth');
  } catch {
    // Still signed in on disk, so the page stays signed in too.
    return;
  }
  account.auth = null;
  figures.overview = null;
  figures.overviewFailed = false;
  session.localeAdopted = false;
  session.timezonePushed = false;
  await refresh();
}

export async function openSettings(): Promise<void> {
  view.current = 'settings';
  settingsState.error = null;
  settingsState.intervalInvalid = false;
  settingsState.budgetInvalid = false;
  try {
    settingsState.sync = await invoke('get_settings');
  } catch {
    return;
  }
  settingsState.startAtLogin = await invoke('get_autostart').catch(() => null);
  settingsState.alerts = await invoke('get_alert_settings').catch(() => null);
  settingsState.collector = new CollectorForm(await readCollectorConfig());
}

export async function closeSettings(): Promise<void> {
  view.current = 'main';
  await loadStats();
}

export function quit(): void {
  invoke('quit').catch(() => undefined);
}

/** The editor needs an object with a list of sources; a file that is not
 *  JSON, or not an object, opens as the defaults. */
export async function readCollectorConfig(): Promise<CollectorConfig> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(await invoke('get_collector_config'));
  } catch {
    return defaultCollectorConfig();
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return defaultCollectorConfig();
  const form = parsed as CollectorConfig;
  if (!Array.isArray(form.sources)) form.sources = [];
  return form;
}

/** A collector row click: filter by that machine, or clear the filter when
 *  it is already the one chosen. */
export async function toggleLog(entry: LogEntry): Promise<void> {
  scope.log = scope.log?.id === entry.id ? null : entry;
  activity.loading = true;
  await loadOverview();
  activity.loading = false;
}
