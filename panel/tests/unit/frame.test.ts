import { afterEach, describe, expect, test, vi } from 'vitest';
import { loadPage } from './page';
import { stats } from './fake_host';

const auth = { sessionId: 's1', token: 't1', exp: 4_102_444_800 };

describe('start', () => {
  test('loads config and credentials, listens, then refreshes once', async () => {
    const { host, panel, figures, scope, activity } = await loadPage({
      load_auth: () => null,
      last_sync_at: () => 1_700_000_000_000,
      get_settings: () => ({ autoSync: true, intervalMinutes: 15, timezone: 'Europe/Berlin' }),
    });
    expect(activity.loading).toBe(true);
    await panel.start();
    expect(host.names()).toEqual(['get_config', 'load_auth', 'get_settings', 'get_stats', 'last_sync_at']);
    expect(scope.zone).toBe('Europe/Berlin');
    expect(figures.localStats?.today.tokens).toBe(1234);
    expect(figures.lastSyncAt).toBe(1_700_000_000_000);
    expect(activity.loading).toBe(false);
    host.emit('sync-state', 'started');
    expect(activity.syncing).toBe(true);
  });

  test.each<[string, () => unknown]>([
    ['a zone the runtime rejects', () => ({ autoSync: true, intervalMinutes: 15, timezone: '' })],
    ['no zone', () => ({ autoSync: true, intervalMinutes: 15, timezone: null })],
    ['a failing get_settings', () => Promise.reject('no HOME')],
  ])('%s leaves the system zone in use', async (_, getSettings) => {
    const { panel, figures, scope, systemZone } = await loadPage({ get_settings: getSettings as () => unknown });
    await panel.start();
    expect(scope.zone).toBe(systemZone);
    expect(figures.error).toBeNull();
  });
});

describe('tellPaintedOnceDrawn', () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  /** Frames drawn only when the test says so. */
  function frames() {
    const waiting: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (callback: FrameRequestCallback) => waiting.push(callback));
    return {
      waiting,
      async draw() {
        waiting.splice(0).forEach((callback) => callback(0));
        await vi.advanceTimersByTimeAsync(0);
      },
    };
  }

  test.each<[string, (finish: () => void, fail: () => void) => void, number]>([
    ['figures in', (finish) => finish(), 0],
    ['figures failed', (_, fail) => fail(), 0],
    ['figures late', () => undefined, 400],
  ])('%s: told two frames after the figures, or the wait, and once', async (_, settle, wait) => {
    vi.useFakeTimers();
    const { host, panel } = await loadPage();
    const drawn = frames();
    let finish!: () => void;
    let fail!: () => void;
    const told = panel.tellPaintedOnceDrawn(new Promise<void>((resolve, reject) => ((finish = resolve), (fail = reject))));
    await vi.advanceTimersByTimeAsync(panel.firstFiguresWaitMs - 1);
    expect(drawn.waiting).toHaveLength(0);
    settle(finish, fail);
    await vi.advanceTimersByTimeAsync(wait ? 1 : 0);
    expect(drawn.waiting).toHaveLength(1);
    await drawn.draw();
    expect(host.module.painted).not.toHaveBeenCalled();
    await drawn.draw();
    await told;
    expect(host.module.painted).toHaveBeenCalledTimes(1);
  });
});

describe('sync-state', () => {
  test.each([
    ['started', true, false, null],
    ['finished', false, true, null],
    ['anything', false, true, null],
    ['error', false, false, 'Background sync failed — check settings.'],
  ])('%s: syncing %s, refresh %s', async (payload, syncing, refreshes, error) => {
    const { host, panel, figures, activity } = await loadPage();
    await panel.start();
    activity.syncing = payload !== 'started';
    const before = host.calls.length;
    panel.onSyncState(payload);
    await new Promise((r) => setTimeout(r, 0));
    expect(activity.syncing).toBe(syncing);
    expect(host.names().slice(before).includes('get_stats')).toBe(refreshes);
    expect(figures.error?.text ?? null).toBe(error);
  });
});

describe('runSyncNow', () => {
  test('a failed sync shows its text, clears syncing and does not refresh', async () => {
    const { host, panel, figures, activity } = await loadPage({
      sync_now: () => Promise.reject('failed to run collector: No such file or directory (os error 2)'),
    });
    figures.error = { text: 'old', detail: null };
    await panel.runSyncNow();
    expect(figures.error).toEqual({ text: 'Sync failed:', detail: 'failed to run collector: No such file or directory (os error 2)' });
    expect(activity.syncing).toBe(false);
    expect(host.names()).toEqual(['sync_now']);
  });

  test('a second press while syncing is ignored; success refreshes', async () => {
    let finish!: (v: string) => void;
    const { host, panel, activity } = await loadPage({ sync_now: () => new Promise((r) => (finish = r)) });
    const first = panel.runSyncNow();
    await panel.runSyncNow();
    expect(activity.syncing).toBe(true);
    finish('done');
    await first;
    expect(host.names()).toEqual(['sync_now', 'get_stats', 'last_sync_at']);
    expect(activity.syncing).toBe(false);
  });
});

describe('signIn and signOut', () => {
  test('a failed sign-in leaves the page signed out and usable', async () => {
    const { panel, account, figures, activity } = await loadPage({ sign_in: () => Promise.reject('loopback bind failed: x (os error 98)') });
    await panel.signIn();
    expect(account.auth).toBeNull();
    expect(activity.signingIn).toBe(false);
    expect(figures.error).toEqual({ text: 'Sign-in failed:', detail: 'loopback bind failed: x (os error 98)' });
  });

  test('Cancel stops the wait at once and ends the host\'s attempt; its failure says nothing, a success that beat the cancel still signs in', async () => {
    const answers: { resolve: (v: unknown) => void; reject: (r: unknown) => void }[] = [];
    const { host, panel, account, figures, activity } = await loadPage({ sign_in: () => new Promise((resolve, reject) => answers.push({ resolve, reject })) });
    account.config = null;
    const first = panel.signIn();
    expect(activity.signingIn).toBe(true);
    panel.cancelSignIn();
    expect(activity.signingIn).toBe(false);
    expect(host.names()).toEqual(['sign_in', 'cancel_sign_in']);
    // A new attempt is not ended by the old one's failure.
    const second = panel.signIn();
    answers[0].reject('sign-in cancelled');
    await first;
    expect(activity.signingIn).toBe(true);
    expect(figures.error).toBeNull();
    panel.cancelSignIn();
    answers[1].resolve({ ...auth });
    await second;
    expect(account.auth).toEqual(auth);
    expect(activity.signingIn).toBe(false);
  });

  test('sign-in stores the credentials, resets the per-sign-in flags and refreshes', async () => {
    const { host, panel, account, session } = await loadPage({ sign_in: () => ({ ...auth }) });
    session.localeAdopted = true;
    session.timezonePushed = true;
    // The data client needs a config to reach the backend; without one it does nothing.
    account.config = null;
    await panel.signIn();
    expect(account.auth).toEqual(auth);
    expect(session).toEqual({ localeAdopted: false, timezonePushed: false });
    expect(host.names()).toContain('get_stats');
  });

  test('when clear_auth fails the page stays signed in and nothing refreshes', async () => {
    const { host, panel, account } = await loadPage({ clear_auth: () => Promise.reject('Permission denied (os error 13)') });
    account.auth = { ...auth };
    await panel.signOut();
    expect(account.auth).not.toBeNull();
    expect(host.names()).toEqual(['clear_auth']);
  });

  test('sign-out drops the account data and keeps the machine filter', async () => {
    const { panel, account, figures, scope } = await loadPage();
    account.auth = { ...auth };
    figures.overview = { series: [], totals: { tokens: 0 }, logs: [], repos: [], models: [] };
    scope.log = { id: 'l1', name: 'laptop', tokens: 1 };
    await panel.signOut();
    expect(account.auth).toBeNull();
    expect(figures.overview).toBeNull();
    expect(scope.log?.id).toBe('l1');
  });
});

describe('loadStats and refresh', () => {
  const unreadable = {
    en: "Couldn't read local sessions — check the sessions folders in Settings, then try again.",
    ar: 'تعذّرت قراءة الجلسات المحلية — تحقّق من مجلدات الجلسات في الإعدادات ثم حاول مجددًا.',
  };
  const missing = {
    en: "Couldn't start the collector (varnel) — reinstall Brindlewick to restore it.",
    ar: 'تعذّر تشغيل المُجمِّع (varnel) — أعد تثبيت Brindlewick لاستعادته.',
  };
  test.each<[string, () => unknown, Record<string, string>, string | null]>([
    ['not JSON', () => 'not json{', unreadable, null],
    ['no output at all', () => '', unreadable, null],
    ['a JSON array', () => '[1,2]', unreadable, null],
    ['a JSON null', () => 'null', unreadable, null],
    ['a missing collector', () => Promise.reject('failed to run collector: No such file or directory (os error 2)'), missing, 'failed to run collector: No such file or directory (os error 2)'],
    ['a collector that crashed', () => Promise.reject('varnel: index out of range'), unreadable, 'varnel: index out of range'],
  ])('%s keeps the previous statistics and says what to do, in either language', async (_, getStats, text, detail) => {
    for (const locale of ['en', 'ar']) {
      const { panel, figures } = await loadPage({ get_stats: getStats }, locale);
      figures.localStats = stats(7);
      await panel.loadStats();
      expect(figures.localStats.today.tokens).toBe(7);
      expect(figures.error).toEqual({ text: text[locale], detail });
      expect(figures.statsFailed).toBe(true);
    }
  });

  test('a successful load leaves an earlier error in place; refresh clears it', async () => {
    const { panel, figures, activity } = await loadPage({ last_sync_at: () => Promise.reject('x') });
    figures.error = { text: 'earlier', detail: null };
    figures.lastSyncAt = 5;
    figures.statsFailed = true;
    await panel.loadStats();
    expect(figures.error?.text).toBe('earlier');
    expect(figures.statsFailed).toBe(false);
    await panel.refresh();
    expect(figures.error).toBeNull();
    expect(figures.lastSyncAt).toBeNull();
    expect(activity.loading).toBe(false);
  });

  test('closing the settings reloads only the statistics and keeps the error line', async () => {
    const { host, panel, figures, view } = await loadPage();
    view.current = 'settings';
    figures.error = { text: 'kept', detail: null };
    await panel.closeSettings();
    expect(view.current).toBe('main');
    expect(figures.error?.text).toBe('kept');
    expect(host.names()).toEqual(['get_stats']);
  });
});
