import type { CollectorForm } from './collector_form.svelte';
import type {
  DeviceAuth,
  LocalStats,
  LogEntry,
  Overview,
  RuntimeConfig,
  SyncSettings,
} from './types';
import { runtimeZone, runtimeZoneList } from './time';
import type { Problem } from './errors';

export const systemZone = runtimeZone();
export const zoneList = runtimeZoneList(systemZone);

/** Everything the panel shows. Objects put here are deeply reactive; send
 *  `$state.snapshot` copies to the host, never the proxies. */
export const ui = $state({
  config: null as RuntimeConfig | null,
  auth: null as DeviceAuth | null,
  overview: null as Overview | null,
  localStats: null as LocalStats | null,
  /** The last statistics read failed: the hero says so while none are shown. */
  statsFailed: false,
  /** The last overview could not be had: signed in, the page falls back to this machine. */
  overviewFailed: false,
  activeZone: systemZone,
  selectedLog: null as LogEntry | null,
  knownLogs: [] as LogEntry[],
  hoverIndex: null as number | null,
  focusDay: null as string | null,
  dayOverview: null as Overview | null,
  loading: true,
  syncing: false,
  signingIn: false,
  error: null as Problem | null,
  lastSyncAt: null as number | null,
  view: 'main' as 'main' | 'settings',
  settingsForm: null as SyncSettings | null,
  collectorForm: null as CollectorForm | null,
  /** Whether the app starts at login; null hides the choice (a host without it). */
  startAtLogin: null as boolean | null,
  settingsError: null as Problem | null,
  intervalInvalid: false,
  savedFlash: false,
  /** Wall clock for the footer's age, advanced every minute. */
  now: Date.now(),
});

/** Per sign-in flags of the data client; plain, nothing shows them. */
export const session = {
  localeAdopted: false,
  timezonePushed: false,
};
