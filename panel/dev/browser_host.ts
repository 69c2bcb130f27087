// Development only: in a plain browser there is no desktop host, so stand in
// the test host, signed in against the local account service
// (`npm run service`). Vite drops this from production builds.
import fakeBridge from '../e2e/fake_bridge.js?raw';

const service = 'http://127.0.0.1:3210';
const days = Array.from({ length: 30 }, (_, i) => ({
  day: new Date(Date.now() - (29 - i) * 86_400_000).toISOString().slice(0, 10),
  tokens: Math.round(300_000 + 900_000 * Math.abs(Math.sin(i))),
}));

const initial = {
  config: { webBase: service, convexUrl: service, profile: 'dev' },
  auth: { sessionId: 'dev-session', token: 'dev-token-0', exp: 0 },
  signInAuth: { sessionId: 'dev-session', token: 'dev-token-0', exp: 0 },
  lastSyncAt: Date.now() - 4 * 60_000,
  stats: {
    today: { tokens: days[29].tokens, records: 812 },
    days,
    bySource: [
      { name: 'Claude Code', tool: 'claude_code', tokens: 9_100_000 },
      { name: 'Codex', tool: 'codex', tokens: 4_300_000 },
    ],
    total: { tokens: 13_400_000 },
  },
  collectorConfig: JSON.stringify({
    endpoint: `${service}/ingest`,
    sources: [{ name: 'Claude Code', tool: 'claude_code', dir: '~/.claude', token: 'dev_source_token_0123456789' }],
  }),
};

new Function(`${fakeBridge};installFakeHost(${JSON.stringify(initial)});`)();
