import { vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;

/** A scripted host: each command answers from its handler (a thrown value or
 *  a rejected promise becomes the command's error text) and every call is
 *  recorded. */
export function createHost(handlers: Record<string, Handler> = {}) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  const table: Record<string, Handler> = {
    get_config: () => ({ webBase: 'http://127.0.0.1:1', convexUrl: 'http://127.0.0.1:1', profile: 'prod' }),
    load_auth: () => null,
    get_settings: () => ({ autoSync: true, intervalMinutes: 15, timezone: null }),
    get_stats: () => JSON.stringify(stats()),
    last_sync_at: () => null,
    clear_auth: () => null,
    cancel_sign_in: () => null,
    sync_now: () => '',
    ...handlers,
  };
  return {
    calls,
    table,
    names: () => calls.map((c) => c.name),
    emit: (event: string, payload: unknown) => listeners.get(event)?.(payload),
    module: {
      invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
        calls.push({ name, args });
        const handler = table[name];
        if (!handler) throw `Command ${name} not found`;
        return await handler(args);
      }),
      listen: (event: string, handler: (payload: unknown) => void) => listeners.set(event, handler),
      painted: vi.fn(),
    },
  };
}

export function stats(todayTokens = 1234) {
  return {
    today: { tokens: todayTokens, records: 12 },
    days: [
      { day: '2025-05-02', tokens: 10 },
      { day: '2025-05-03', tokens: todayTokens },
    ],
    bySource: [{ name: 'Work', tool: 'claude_code', tokens: todayTokens + 10 }],
    total: { tokens: todayTokens + 10 },
  };
}

export type FakeHost = ReturnType<typeof createHost>;
