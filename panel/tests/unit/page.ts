import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { vi } from 'vitest';
import { createHost } from './fake_host';
// Loaded here, while the file is collected, so that the first test of a file
// does not pay for transforming and fetching the page's whole module graph
// (Svelte's runtime included) inside its own time limit: under load that
// alone took longer than the limit. Each test still gets fresh instances.
import '../../src/lib/settings.svelte';

// Node's fetch sets up its HTTP client on the first request, which took
// seconds under load; one request here, also while the file is collected,
// keeps that out of the first test that talks to the local service.
await (async () => {
  const server = createServer((_, res) => res.writeHead(204, { connection: 'close' }).end());
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  await fetch(`http://127.0.0.1:${(server.address() as AddressInfo).port}/`);
  await new Promise((resolve) => server.close(resolve));
})();

type Handlers = Parameters<typeof createHost>[0];

/** Fresh page modules (state, timers and the data client start over) wired
 *  to a new fake host. */
export async function loadPage(handlers: Handlers = {}, storedLocale?: string) {
  vi.resetModules();
  localStorage.clear();
  if (storedLocale !== undefined) localStorage.setItem('brindlewick.locale', storedLocale);
  const host = createHost(handlers);
  (globalThis as unknown as { __host: typeof host }).__host = host;
  const panel = await import('../../src/lib/panel');
  const client = await import('../../src/lib/client');
  const { account, figures, scope, activity, view, settingsState, session, systemZone } = await import('../../src/lib/state.svelte');
  const i18n = await import('../../src/lib/i18n');
  return { host, panel, client, account, figures, scope, activity, view, settingsState, session, systemZone, i18n };
}
