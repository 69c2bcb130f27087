import { afterAll, afterEach, beforeAll, describe, expect, test, vi } from 'vitest';
import { startService } from '../../dev/service.mjs';
import { loadPage } from './page';

type Service = Awaited<ReturnType<typeof startService>>;
let service: Service;
beforeAll(async () => {
  service = await startService();
});
afterAll(async () => {
  await service.close();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  service.state.calls = [];
});

const refusal = 'invalid args `settings` for command `set_settings`: invalid type: null, expected u64';

async function settingsPage(handlers = {}, storedLocale?: string) {
  const page = await loadPage(handlers, storedLocale);
  const settings = await import('../../src/lib/settings.svelte');
  return { ...page, settings };
}

describe('opening the settings', () => {
  test.each<[string, () => unknown, unknown]>([
    ['a readable file', () => '{"endpoint":"https://x","sources":[],"extra":1}', { endpoint: 'https://x', sources: [], extra: 1 }],
    ['no file', () => Promise.reject('could not read ~/.varnel/config.json: No such file or directory (os error 2)'), 'defaults'],
    ['a file that is not JSON', () => '{oops', 'defaults'],
    ['a JSON null', () => 'null', 'defaults'],
    ['an object without sources', () => '{"endpoint":"e"}', { endpoint: 'e', sources: [] }],
  ])('%s', async (_, read, expected) => {
    const { panel, view, settingsState } = await settingsPage({ get_collector_config: read });
    await panel.openSettings();
    expect(view.current).toBe('settings');
    expect(settingsState.sync).toEqual({ autoSync: true, intervalMinutes: 15, timezone: null });
    if (expected === 'defaults') {
      expect(settingsState.collector?.config()).toEqual({
        endpoint: '',
        sources: [
          { name: 'Claude Code', tool: 'claude_code', dir: '~/.claude', token: '' },
          { name: 'Codex', tool: 'codex', dir: '~/.codex', token: '' },
        ],
      });
    } else {
      expect(settingsState.collector?.config()).toEqual(expected);
    }
  });

  test('a failing get_settings keeps both forms as they were and reads nothing more', async () => {
    const { panel, view, settingsState, host } = await settingsPage({ get_settings: () => Promise.reject('x') });
    settingsState.error = { text: 'old', detail: null };
    await panel.openSettings();
    expect(view.current).toBe('settings');
    expect(settingsState.error).toBeNull();
    expect(settingsState.sync).toBeNull();
    expect(settingsState.collector).toBeNull();
    expect(host.names()).toEqual(['get_settings']);
  });
});

describe('sync settings', () => {
  test('the whole record is sent; a refusal shows behind its lead-in and a later success leaves it', async () => {
    let refuse = true;
    const { panel, settingsState, host, settings } = await settingsPage({
      get_settings: () => ({ autoSync: true, intervalMinutes: 15, timezone: null, future: 'kept' }),
      set_settings: () => (refuse ? Promise.reject(refusal) : null),
    });
    await panel.openSettings();
    settingsState.sync!.intervalMinutes = null;
    await settings.saveSettings();
    expect(settingsState.error).toEqual({ text: "Couldn't save the settings:", detail: refusal });
    expect(host.calls.at(-1)?.args).toEqual({
      settings: { autoSync: true, intervalMinutes: null, timezone: null, future: 'kept' },
    });
    refuse = false;
    await settings.setAutoSync(false);
    expect(host.calls.at(-1)?.args).toMatchObject({ settings: { autoSync: false } });
    expect(settingsState.error).toEqual({ text: "Couldn't save the settings:", detail: refusal });
  });

  test('choosing Automatic stores null and groups days in the system zone', async () => {
    const { panel, scope, host, settings, systemZone } = await settingsPage({
      get_settings: () => ({ autoSync: true, intervalMinutes: 15, timezone: 'Asia/Tokyo' }),
      set_settings: () => null,
    });
    await panel.openSettings();
    scope.zone = 'Asia/Tokyo';
    scope.day = '2025-05-03';
    scope.dayOverview = { series: [], totals: { tokens: 0 }, logs: [], repos: [], models: [] };
    await settings.changeTimezone('');
    expect(host.calls.find((c) => c.name === 'set_settings')?.args).toMatchObject({ settings: { timezone: null } });
    expect(scope.zone).toBe(systemZone);
    expect(scope.day).toBeNull();
    expect(scope.dayOverview).toBeNull();
    // Signed out, nothing goes to the account and nothing is reloaded.
    expect(host.names().filter((n) => n === 'get_stats')).toEqual([]);
  });

  test('signed in, a new zone is used even if saving fails, pushed to the account and refreshed', async () => {
    const { panel, account, scope, settingsState, host, settings, session } = await settingsPage({
      set_settings: () => Promise.reject('Read-only file system (os error 30)'),
    });
    await panel.openSettings();
    account.config = { webBase: service.url, convexUrl: service.url, profile: 'dev' };
    account.auth = { sessionId: 's', token: 't', exp: Math.floor(Date.now() / 1000) + 3600 };
    session.timezonePushed = true;
    service.state.user = { locale: 'en', timezone: 'UTC' };
    await settings.changeTimezone('America/Denver');
    expect(scope.zone).toBe('America/Denver');
    expect(settingsState.error).toEqual({ text: "Couldn't save the settings:", detail: 'Read-only file system (os error 30)' });
    expect(service.state.user?.timezone).toBe('America/Denver');
    expect(host.names()).toContain('last_sync_at');
  });
});

describe('sync interval', () => {
  test.each<[string, number | null]>([
    ['15', 15],
    [' 30 ', 30],
    ['1', 1],
    ['1440', 1440],
    ['0', null],
    ['1441', null],
    ['', null],
    ['2.5', null],
    ['-3', null],
    ['1e3', null],
    ['abc', null],
  ])('%j → %s', async (text, minutes) => {
    const { settings } = await settingsPage();
    expect(settings.parseInterval(text)).toBe(minutes);
  });

  test('a refused value is marked and never sent, not even by the next save of another setting', async () => {
    const { panel, settingsState, host, settings } = await settingsPage({ set_settings: () => null });
    await panel.openSettings();
    await settings.commitInterval('');
    expect(settingsState.intervalInvalid).toBe(true);
    expect(host.names()).not.toContain('set_settings');
    await settings.setAutoSync(false);
    expect(host.calls.at(-1)?.args).toEqual({ settings: { autoSync: false, intervalMinutes: 15, timezone: null } });
    await settings.commitInterval('45');
    expect(settingsState.intervalInvalid).toBe(false);
    expect(host.calls.at(-1)?.args).toEqual({ settings: { autoSync: false, intervalMinutes: 45, timezone: null } });
    await settings.commitInterval('0');
    await panel.openSettings();
    expect(settingsState.intervalInvalid).toBe(false);
  });
});

describe('start at login', () => {
  test.each<[string, () => unknown, boolean | null]>([
    ['on', () => true, true],
    ['off', () => false, false],
    ['a host without the command hides the choice', () => Promise.reject('Command get_autostart not found'), null],
  ])('opening the settings reads it: %s', async (_, read, expected) => {
    const { panel, settingsState } = await settingsPage({ get_autostart: read });
    await panel.openSettings();
    expect(settingsState.startAtLogin).toBe(expected);
    expect(settingsState.collector).not.toBeNull();
  });

  test('turning it on and off sends each choice; a refusal puts the box back and shows why', async () => {
    let refuse = false;
    const { panel, settingsState, host, settings } = await settingsPage({
      get_autostart: () => false,
      set_autostart: () => (refuse ? Promise.reject('Permission denied (os error 13)') : null),
    });
    await panel.openSettings();
    await settings.setStartAtLogin(true);
    expect(settingsState.startAtLogin).toBe(true);
    await settings.setStartAtLogin(false);
    expect(settingsState.startAtLogin).toBe(false);
    expect(host.calls.filter((c) => c.name === 'set_autostart').map((c) => c.args)).toEqual([{ enabled: true }, { enabled: false }]);
    expect(settingsState.error).toBeNull();
    refuse = true;
    await settings.setStartAtLogin(true);
    expect(settingsState.startAtLogin).toBe(false);
    expect(settingsState.error).toEqual({ text: "Couldn't save the settings:", detail: 'Permission denied (os error 13)' });
    // The sync settings' file is no part of it.
    expect(host.names()).not.toContain('set_settings');
  });

  test('nothing is sent while the host has not answered whether it is on', async () => {
    const { settingsState, host, settings } = await settingsPage({ set_autostart: () => null });
    expect(settingsState.startAtLogin).toBeNull();
    await settings.setStartAtLogin(true);
    expect(host.names()).not.toContain('set_autostart');
  });
});

describe('language', () => {
  test('the language in force does nothing', async () => {
    const { account, settings } = await settingsPage({}, 'en');
    account.config = { webBase: service.url, convexUrl: service.url, profile: 'dev' };
    account.auth = { sessionId: 's', token: 't', exp: Math.floor(Date.now() / 1000) + 3600 };
    const reload = vi.spyOn(location, 'reload');
    await settings.chooseLanguage('en');
    expect(reload).not.toHaveBeenCalled();
    expect(service.state.calls).toEqual([]);
  });

  test.each([
    ['signed out: no account call', false],
    ['signed in: the account learns it first', true],
  ])('%s', async (_, signedIn) => {
    const { account, settings } = await settingsPage({}, 'en');
    account.config = { webBase: service.url, convexUrl: service.url, profile: 'dev' };
    if (signedIn) account.auth = { sessionId: 's', token: 't', exp: Math.floor(Date.now() / 1000) + 3600 };
    service.state.user = { locale: 'en', timezone: 'UTC' };
    // What the account had heard when the page reloaded: the push must come
    // first, and a push that never arrived shows as no call at all.
    let heardAtReload: unknown;
    const reload = vi.spyOn(location, 'reload').mockImplementation(() => {
      heardAtReload = { locale: service.state.user?.locale, calls: service.state.calls.map((c) => c.path ?? c.kind) };
    });
    await settings.chooseLanguage('ar');
    expect(reload).toHaveBeenCalledOnce();
    expect(localStorage.getItem('brindlewick.locale')).toBe('ar');
    expect(heardAtReload).toEqual(signedIn ? { locale: 'ar', calls: ['users:setLocale'] } : { locale: 'en', calls: [] });
  });
});

describe('collector config', () => {
  test('sources are added and removed in the form only; save sends compact JSON, its keys in their places', async () => {
    const { panel, host, settings, settingsState } = await settingsPage({
      get_collector_config: () =>
        '{\n  "endpoint": "https://e",\n  "sources": [{"name":"A","tool":"codex","dir":"~/a","token":"x","keep":true}],\n  "uploadBatch": 50\n}\n',
      set_collector_config: () => null,
    });
    await panel.openSettings();
    const first = settingsState.collector!.sources[0].id;
    settings.addSource();
    expect(host.names()).not.toContain('set_collector_config');
    settings.removeSource(first);
    await settings.saveCollectorConfig();
    expect(host.calls.at(-1)).toEqual({
      name: 'set_collector_config',
      args: { json: '{"endpoint":"https://e","sources":[{"name":"","tool":"claude_code","dir":"~/.claude","token":""}],"uploadBatch":50}' },
    });
    settings.removeSource(settingsState.collector!.sources[0].id);
    await settings.saveCollectorConfig();
    expect(JSON.parse(host.calls.at(-1)!.args.json as string).sources).toEqual([]);
  });

  test('"Saved ✓" lasts 1.4 s from each save; the first timer to run out ends it', async () => {
    const { panel, settingsState, settings } = await settingsPage({ get_collector_config: () => '{"sources":[]}', set_collector_config: () => null });
    await panel.openSettings();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await settings.saveCollectorConfig();
    expect(settingsState.savedFlash).toBe(true);
    vi.advanceTimersByTime(1000);
    await settings.saveCollectorConfig();
    vi.advanceTimersByTime(399);
    expect(settingsState.savedFlash).toBe(true);
    vi.advanceTimersByTime(1);
    expect(settingsState.savedFlash).toBe(false);
  });

  test('a refused save keeps the edits and shows the refusal behind its lead-in', async () => {
    const { panel, settingsState, settings } = await settingsPage({
      get_collector_config: () => '{"sources":[]}',
      set_collector_config: () => Promise.reject('config must have a `sources` array'),
    });
    await panel.openSettings();
    settingsState.collector!.file.endpoint = 'edited';
    await settings.saveCollectorConfig();
    expect(settingsState.error).toEqual({ text: "Couldn't save the collector config:", detail: 'config must have a `sources` array' });
    expect(settingsState.savedFlash).toBe(false);
    expect(settingsState.collector!.file.endpoint).toBe('edited');
  });
});

describe('alert settings', () => {
  test('a host without them hides them; read with the other settings', async () => {
    const without = await settingsPage({});
    await without.panel.openSettings();
    expect(without.settingsState.alerts).toBeNull();
    const { panel, settingsState } = await settingsPage({ get_alert_settings: () => ({ enabled: true, dailyBudget: { usd: 20 } }) });
    await panel.openSettings();
    expect(settingsState.alerts).toEqual({ enabled: true, dailyBudget: { usd: 20 } });
  });

  test.each<[string, 'none' | 'tokens' | 'usd', string, unknown, boolean]>([
    ['whole tokens', 'tokens', ' 5000000 ', { tokens: 5_000_000 }, false],
    ['dollars to the cent', 'usd', '12.5', { usd: 12.5 }, false],
    ['tokens in fractions refused', 'tokens', '1.5', undefined, true],
    ['dollars past the cent refused', 'usd', '1.005', undefined, true],
    ['zero refused', 'usd', '0', undefined, true],
    ['a negative amount refused', 'tokens', '-3', undefined, true],
    ['words refused', 'usd', 'ten', undefined, true],
    ['a unit without an amount waits', 'tokens', '', undefined, false],
    ['none drops the budget', 'none', '', null, false],
  ])('the budget: %s', async (_, unit, text, sent, invalid) => {
    const { panel, settingsState, host, settings } = await settingsPage({
      get_alert_settings: () => ({ enabled: true, dailyBudget: { usd: 3 } }),
      set_alert_settings: () => null,
    });
    await panel.openSettings();
    await settings.commitBudget(unit, text);
    expect(settingsState.budgetInvalid).toBe(invalid);
    const saved = host.calls.filter((c) => c.name === 'set_alert_settings');
    if (sent === undefined) {
      expect(saved).toEqual([]);
    } else {
      expect(saved.map((c) => c.args)).toEqual([{ settings: { enabled: true, dailyBudget: sent } }]);
    }
  });

  test('turned off, the budget is kept for later; a refusal shows', async () => {
    const { panel, settingsState, host, settings } = await settingsPage({
      get_alert_settings: () => ({ enabled: true, dailyBudget: { tokens: 9 } }),
      set_alert_settings: () => Promise.reject('Read-only file system (os error 30)'),
    });
    await panel.openSettings();
    await settings.setAlertsEnabled(false);
    expect(host.calls.at(-1)).toEqual({ name: 'set_alert_settings', args: { settings: { enabled: false, dailyBudget: { tokens: 9 } } } });
    expect(settingsState.error).toEqual({ text: "Couldn't save the settings:", detail: 'Read-only file system (os error 30)' });
  });
});
