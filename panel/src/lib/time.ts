import { message } from './i18n';

/** Formatting locale for dates and times: the page's locale, with Arabic
 *  written in Arabic-Indic digits whatever the runtime's default numbering. */
export function dateLocale(locale: string): string {
  return locale === 'ar' ? 'ar-u-nu-arab' : locale;
}

/** The footer's age of the last sync. The time of day is the system's own
 *  clock time, not the zone chosen for grouping usage. */
export function syncAgeText(lastSyncAt: number | null, now: number, locale: string): string | null {
  if (lastSyncAt == null) return null;
  const age = now - lastSyncAt;
  if (age < 90_000) return message('synced_just_now');
  if (age < 3_600_000) return message('synced_minutes_ago', { minutes: Math.round(age / 60_000) });
  const time = new Intl.DateTimeFormat(dateLocale(locale), { hour: 'numeric', minute: '2-digit' }).format(lastSyncAt);
  return message('synced_at', { time });
}

export function runtimeZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone;
}

export function runtimeZoneList(systemZone: string): string[] {
  try {
    const zones = Intl.supportedValuesOf('timeZone');
    if (zones.length > 0) return zones;
  } catch {
    // Older runtimes cannot list their zones.
  }
  return [systemZone];
}

export function isUsableZone(zone: unknown): zone is string {
  if (typeof zone !== 'string' || zone === '') return false;
  try {
    new Intl.DateTimeFormat('en', { timeZone: zone });
    return true;
  } catch {
    return false;
  }
}

/** A stored zone the runtime rejects would break every date label, so it
 *  counts as no choice at all. */
export function zoneOrSystem(zone: unknown, systemZone: string): string {
  return isUsableZone(zone) ? zone : systemZone;
}
