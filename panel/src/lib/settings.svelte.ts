import { invoke } from './bridge';
import { pushLocale, pushTimezoneNow } from './client';
import { newSource } from './collector';
import { currentLocale, switchLocale, type Locale } from './i18n';
import { refresh } from './panel';
import { problem } from './errors';
import { session, systemZone, ui } from './state.svelte';
import { zoneOrSystem } from './time';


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
  ui.intervalInvalid = minutes === null;
  if (minutes === null || !ui.settingsForm) return;
  ui.settingsForm.intervalMinutes = minutes;
  await saveSettings();
}

export async function saveSettings(): Promise<void> {
  if (!ui.settingsForm) return;
  try {
    await invoke('set_settings', { settings: plain(ui.settingsForm) });
  } catch (reason) {
    ui.settingsError = problem('lead_save_settings', reason);
  }
}

export async function changeTimezone(value: string): Promise<void> {
  if (!ui.settingsForm) return;
  const zone = value === '' ? null : value;
  ui.settingsForm.timezone = zone;
  await saveSettings();
  ui.activeZone = zoneOrSystem(zone ?? systemZone, systemZone);
  ui.focusDay = null;
  ui.dayOverview = null;
  if (ui.auth) {
    session.timezonePushed = false;
    // The push first: a refresh meanwhile would find the zone unpushed and
    // push the stored one, which differs when saving failed, and the later
    // of the two pushes would win.
    await pushTimezoneNow(zone);
    await refresh();
  }
}

export async function setAutoSync(on: boolean): Promise<void> {
  if (!ui.settingsForm) return;
  ui.settingsForm.autoSync = on;
  await saveSettings();
}

/** Shows the new state at once and goes back to the old one if the host
 *  refuses, so the box never claims what the desktop will not do. */
export async function setStartAtLogin(on: boolean): Promise<void> {
  if (ui.startAtLogin === null) return;
  ui.startAtLogin = on;
  try {
    await invoke('set_autostart', { enabled: on });
  } catch (reason) {
    ui.startAtLogin = !on;
    ui.settingsError = problem('lead_save_settings', reason);
  }
}

export async function chooseLanguage(code: Locale): Promise<void> {
  if (code === currentLocale()) return;
  if (ui.config && ui.auth) await pushLocale(code);
  switchLocale(code);
}

export function addSource(): void {
  ui.collectorForm?.add(newSource());
}

export function removeSource(id: number): void {
  ui.collectorForm?.remove(id);
}

export async function saveCollectorConfig(): Promise<void> {
  if (!ui.collectorForm) return;
  ui.settingsError = null;
  try {
    await invoke('set_collector_config', { json: JSON.stringify(ui.collectorForm.config()) });
  } catch (reason) {
    ui.settingsError = problem('lead_save_collector', reason);
    return;
  }
  // Each save holds the flash for its own 1.4 s; the first to run out ends it.
  ui.savedFlash = true;
  setTimeout(() => {
    ui.savedFlash = false;
  }, 1_400);
}
