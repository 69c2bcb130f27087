// A stand-in for the desktop host, installed before the page's own scripts.
// Its state lives in sessionStorage so that it survives the reload of a
// language switch, as the real host's files would. Tests steer it through
// window.__host.
function installFakeHost(initial) {
  const key = '__fakeHostState';
  const saved = sessionStorage.getItem(key);
  const state = saved ? JSON.parse(saved) : {
    config: { webBase: 'http://127.0.0.1:9', convexUrl: 'http://127.0.0.1:9', profile: 'prod' },
    auth: null,
    settings: { autoSync: true, intervalMinutes: 15, timezone: null },
    autostart: false,
    alerts: { enabled: true, dailyBudget: null },
    stats: null,
    lastSyncAt: null,
    collectorConfig: null,
    signInAuth: null,
    fail: {},
    hold: [],
    calls: [],
    ...initial,
  };
  const persist = () => sessionStorage.setItem(key, JSON.stringify(state));
  persist();

  const listeners = {};
  const held = {};

  function answer(name, args) {
    switch (name) {
      case 'get_config': return state.config;
      case 'load_auth': return state.auth;
      case 'get_settings': return state.settings;
      case 'set_settings': {
        const s = args.settings;
        if (s == null) throw 'invalid args `settings` for command `set_settings`: command set_settings missing required key settings';
        if (typeof s.intervalMinutes !== 'number' || !Number.isInteger(s.intervalMinutes) || s.intervalMinutes < 0) {
          throw `invalid args \`settings\` for command \`set_settings\`: invalid type: ${s.intervalMinutes === null ? 'null' : JSON.stringify(s.intervalMinutes)}, expected u64`;
        }
        state.settings = s;
        return null;
      }
      case 'last_sync_at': return state.lastSyncAt;
      case 'get_stats': return state.stats === null ? '' : (typeof state.stats === 'string' ? state.stats : JSON.stringify(state.stats));
      case 'sync_now': return '';
      case 'sign_in': state.auth = state.signInAuth; return state.auth;
      case 'cancel_sign_in':
        // As the app does: every sign-in still waiting ends, storing nothing.
        for (const h of held.sign_in ?? []) h.stop(new Error('sign-in cancelled'));
        held.sign_in = [];
        return null;
      case 'clear_auth': state.auth = null; return null;
      case 'get_collector_config':
        if (state.collectorConfig === null) throw 'could not read ~/.varnel/config.json: No such file or directory (os error 2)';
        return state.collectorConfig;
      case 'set_collector_config': {
        let parsed;
        try { parsed = JSON.parse(args.json); } catch (e) { throw 'invalid JSON: ' + e.message; }
        if (!parsed || !Array.isArray(parsed.sources)) throw 'config must have a `sources` array';
        state.collectorConfig = JSON.stringify(parsed, null, 2) + '\n';
        return null;
      }
      case 'get_alert_settings': return state.alerts;
      case 'set_alert_settings':
        if (args.settings == null) throw 'invalid args `settings` for command `set_alert_settings`: command set_alert_settings missing required key settings';
        state.alerts = args.settings;
        return null;
      case 'get_autostart': return state.autostart;
      case 'set_autostart':
        if (typeof args.enabled !== 'boolean') throw 'invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled';
        state.autostart = args.enabled;
        return null;
      case 'quit': state.quit = true; return null;
      default: throw `Command ${name} not found`;
    }
  }

  window.brindlewick = {
    invoke(name, args = {}) {
      state.calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      persist();
      const run = () => new Promise((resolve, reject) => {
        try {
          if (name in state.fail) throw state.fail[name];
          const value = answer(name, args);
          persist();
          resolve(JSON.parse(JSON.stringify(value ?? null)));
        } catch (text) {
          reject(new Error(String(text)));
        }
      });
      if (state.hold.includes(name)) {
        return new Promise((go, stop) => (held[name] ??= []).push({ go, stop })).then(run);
      }
      return run();
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
    },
  };

  window.__host = {
    state,
    persist,
    emit(event, payload) {
      for (const h of listeners[event] ?? []) h({ event, payload });
    },
    release(name) {
      for (const h of held[name] ?? []) h.go();
      held[name] = [];
    },
    set(patch) {
      Object.assign(state, patch);
      persist();
    },
  };
}
