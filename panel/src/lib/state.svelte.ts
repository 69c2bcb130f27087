import type { CollectorForm } from './collector_form.svelte';
import type { AlertSettings, DeviceAuth, LocalStats, LogEntry, Overview, RuntimeConfig, SyncSettings } from './types';
import { runtimeZone, runtimeZoneList } from './time';
import type { Problem } from './errors';

export const systemZone = runtimeZone();
export const zoneList = runtimeZoneList(systemZone);

// Data that arrives whole is kept raw: nothing edits it in place, so a deep
// proxy would only cost. Send `$state.snapshot` copies of the rest to the
// host, never the proxies.

/** The host's runtime settings and this device's sign-in. */
class Account {
  config = $state.raw<RuntimeConfig | null>(null);
  auth = $state.raw<DeviceAuth | null>(null);
}

/** The figures shown, this machine's and the account's, and how reading them went. */
class Figures {
  overview = $state.raw<Overview | null>(null);
  localStats = $state.raw<LocalStats | null>(null);
  /** The last statistics read failed: the hero says so while none are shown. */
  statsFailed = $state(false);
  /** The last overview could not be had: signed in, the page falls back to this machine. */
  overviewFailed = $state(false);
  lastSyncAt = $state<number | null>(null);
  error = $state.raw<Problem | null>(null);
}

/** What the rows are about: the zone days fall in, the machine picked, and
 *  the day under the pointer with its own overview. */
class Scope {
  zone = $state(systemZone);
  log = $state.raw<LogEntry | null>(null);
  /** Every machine of the last unfiltered overview, kept while one is picked. */
  knownLogs = $state.raw<LogEntry[]>([]);
  hoverIndex = $state<number | null>(null);
  day = $state<string | null>(null);
  dayOverview = $state.raw<Overview | null>(null);
}

/** What the page is waiting for. */
class Activity {
  loading = $state(true);
  syncing = $state(false);
  signingIn = $state(false);
}

/** Which view is open, and the wall clock for the footer's age, advanced every minute. */
class View {
  current = $state<'main' | 'settings'>('main');
  now = $state(Date.now());
}

/** The settings view: the host's sync settings and the collector's file as
 *  edited, and how saving them went. */
class SettingsState {
  sync = $state<SyncSettings | null>(null);
  collector = $state.raw<CollectorForm | null>(null);
  /** Whether the app starts at login; null hides the choice (a host without it). */
  startAtLogin = $state<boolean | null>(null);
  /** The alerts' settings; null hides them (a host without them). */
  alerts = $state<AlertSettings | null>(null);
  /** The budget's amount as typed, refused: it stays in the field, marked. */
  budgetInvalid = $state(false);
  error = $state.raw<Problem | null>(null);
  intervalInvalid = $state(false);
  savedFlash = $state(false);
  /** What revoking this machine's upload tokens did, once done. */
  revokedTokens = $state<number | null>(null);
  revoking = $state(false);
}

export const account = new Account();
export const figures = new Figures();
export const scope = new Scope();
export const activity = new Activity();
export const view = new View();
export const settingsState = new SettingsState();

/** Per sign-in flags of the data client; plain, nothing shows them. */
export const session = {
  localeAdopted: false,
  timezonePushed: false,
};
