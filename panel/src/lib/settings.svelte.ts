import { invoke } from './bridge';
import { pushLocale, pushTimezoneNow } from './client';
import { newSource } from './collector';
import { currentLocale, switchLocale, type Locale } from './i18n';
import { readCollectorConfig, refresh } from './panel';
import { CollectorForm } from './collector_form.svelte';
import { problem } from './errors';
import { account, scope, session, settingsState, systemZone } from './state.svelte';
import { zoneOrSystem } from './time';
import type { AlertSettings } from './types';


function plain<T>(value: T): T {
  return $state.snapshot(value) as T;
}

export const intervalLimits = { min: 1, max: 1440 };

/** Minutes as typed, if a whole number within the limits: the host takes
 *  nothing else, and says so only in its own terms. */
export function parseInterval(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+$/.test(trimmed)) return null;
  const minutes = Number(trimmed);
  return minutes >= intervalLimits.min && minutes <= intervalLimits.max ? minutes : null;
}

/** A refused value stays in the field, marked, and never reaches the form,
 *  which every other setting's save sends whole. */
export async function commitInterval(text: string): Promise<void> {
  const minutes = parseInterval(text);
  settingsState.intervalInvalid = minutes === null;
  if (minutes === null || !settingsState.sync) return;
  settingsState.sync.intervalMinutes = minutes;
  await saveSettings();
}

export async function saveSettings(): Promise<void> {
  if (!settingsState.sync) return;
  try {
    await invoke('set_settings', { settings: plain(settingsState.sync) });
  } catch (reason) {
    settingsState.error = problem('lead_save_settings', reason);
  }
}

export async function changeTimezone(value: string): Promise<void> {
  if (!settingsState.sync) return;
  const zone = value === '' ? null : value;
  settingsState.sync.timezone = zone;
  await saveSettings();
  scope.zone = zoneOrSystem(zone ?? systemZone, systemZone);
  scope.day = null;
  scope.dayOverview = null;
  if (account.auth) {
    session.timezonePushed = false;
    // The push first: a refresh meanwhile would find the zone unpushed and
    // push the stored one, which differs when saving failed, and the later
    // of the two pushes would win.
    await pushTimezoneNow(zone);
    await refresh();
  }
}

export async function setAutoSync(on: boolean): Promise<void> {
  if (!settingsState.sync) return;
  settingsState.sync.autoSync = on;
  await saveSettings();
}

/** Shows the new state at once and goes back to the old one if the host
 *  refuses, so the box never claims what the desktop will not do. */
export async function setStartAtLogin(on: boolean): Promise<void> {
  if (settingsState.startAtLogin === null) return;
  settingsState.startAtLogin = on;
  try {
    await invoke('set_autostart', { enabled: on });
  } catch (reason) {
    settingsState.startAtLogin = !on;
    settingsState.error = problem('lead_save_settings', reason);
  }
}

export type BudgetUnit = 'none' | 'tokens' | 'usd';

export function budgetUnit(settings: AlertSettings): BudgetUnit {
  const budget = settings.dailyBudget;
  return budget === null ? 'none' : 'tokens' in budget ? 'tokens' : 'usd';
}

export function budgetAmount(settings: AlertSettings): number | null {
  const budget = settings.dailyBudget;
  return budget === null ? null : 'tokens' in budget ? budget.tokens : budget.usd;
}

/** An amount as typed, if the host takes it for the unit: whole tokens, or
 *  dollars to the cent, above zero. */
export function parseBudget(text: string, unit: BudgetUnit): number | null {
  const trimmed = text.trim();
  const pattern = unit === 'tokens' ? /^\d+$/ : /^\d+(\.\d{1,2})?$/;
  if (!pattern.test(trimmed)) return null;
  const amount = Number(trimmed);
  return amount > 0 && Number.isSafeInteger(Math.round(amount)) ? amount : null;
}

async function saveAlertSettings(): Promise<void> {
  if (!settingsState.alerts) return;
  try {
    await invoke('set_alert_settings', { settings: plain(settingsState.alerts) });
  } catch (reason) {
    settingsState.error = problem('lead_save_settings', reason);
  }
}

export async function setAlertsEnabled(on: boolean): Promise<void> {
  if (!settingsState.alerts) return;
  settingsState.alerts.enabled = on;
  await saveAlertSettings();
}

/** A unit without an amount yet waits for one; "none" drops the budget. */
export async function commitBudget(unit: BudgetUnit, text: string): Promise<void> {
  if (!settingsState.alerts) return;
  if (unit === 'none') {
    settingsState.budgetInvalid = false;
    settingsState.alerts.dailyBudget = null;
    await saveAlertSettings();
    return;
  }
  if (text.trim() === '') {
    settingsState.budgetInvalid = false;
    return;
  }
  const amount = parseBudget(text, unit);
  settingsState.budgetInvalid = amount === null;
  if (amount === null) return;
  settingsState.alerts.dailyBudget = unit === 'tokens' ? { tokens: amount } : { usd: amount };
  await saveAlertSettings();
}

export async function chooseLanguage(code: Locale): Promise<void> {
  if (code === currentLocale()) return;
  if (account.config && account.auth) await pushLocale(code);
  switchLocale(code);
}

export function addSource(): void {
  settingsState.collector?.add(newSource());
}

export function removeSource(id: number): void {
  settingsState.collector?.remove(id);
}

export async function saveCollectorConfig(): Promise<void> {
  if (!settingsState.collector) return;
  settingsState.error = null;
  try {
    await invoke('set_collector_config', { json: JSON.stringify(settingsState.collector.config()) });
  } catch (reason) {
    settingsState.error = problem('lead_save_collector', reason);
    return;
  }
  // Each save holds the flash for its own 1.4 s; the first to run out ends it.
  settingsState.savedFlash = true;
  setTimeout(() => {
    settingsState.savedFlash = false;
  }, 1_400);
}

/** Revokes this machine's upload tokens on the service; the form then shows
 *  them emptied, as the host left the file. */
export async function revokeMachineTokens(): Promise<void> {
  if (settingsState.revoking) return;
  settingsState.revoking = true;
  settingsState.error = null;
  try {
    settingsState.revokedTokens = await invoke('revoke_upload_tokens');
    settingsState.collector = new CollectorForm(await readCollectorConfig());
  } catch (reason) {
    settingsState.error = problem('lead_revoke_tokens', reason);
  } finally {
    settingsState.revoking = false;
  }
}

/** The endpoint this account's service takes uploads at. */
export function accountIngest(webBase: string): string {
  return `${webBase.replace(/\/+$/, '')}/ingest`;
}
