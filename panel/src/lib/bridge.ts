import type { AlertSettings, DeviceAuth, RuntimeConfig, SyncSettings, UploadSetup } from './types';

/** What the host injects at document start. */
export interface HostBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { payload: unknown }) => void): unknown;
  /** The desktop host's tray menu follows the page's language. */
  setLocale?(code: string): Promise<unknown>;
  /** The desktop host shows a new page's window once it is drawn. */
  painted?(): Promise<unknown>;
}

declare global {
  interface Window {
    brindlewick?: HostBridge;
  }
}

/** The commands the page may call, with the value each one resolves with. */
export interface Commands {
  quit: null;
  get_settings: SyncSettings;
  set_settings: null;
  get_alert_settings: AlertSettings;
  set_alert_settings: null;
  last_sync_at: number | null;
  /** The credentials, and how setting this machine's uploads up went. */
  sign_in: DeviceAuth & { uploads?: UploadSetup };
  cancel_sign_in: null;
  sync_now: string;
  get_stats: string;
  /** How many of this machine's upload tokens were revoked. */
  revoke_upload_tokens: number;
  load_auth: DeviceAuth | null;
  get_config: RuntimeConfig;
  clear_auth: null;
  get_collector_config: string;
  set_collector_config: null;
  get_autostart: boolean;
  set_autostart: null;
}

function host(): HostBridge {
  const bridge = window.brindlewick;
  if (!bridge) throw new Error('host bridge unavailable');
  return bridge;
}

/** The host rejects with an Error carrying the command's error text; the page
 *  shows that text, so the rejection becomes the plain text itself. */
function plainText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

export async function invoke<K extends keyof Commands>(
  name: K,
  args: Record<string, unknown> = {},
): Promise<Commands[K]> {
  try {
    return (await host().invoke(name, args)) as Commands[K];
  } catch (reason) {
    throw plainText(reason);
  }
}

/** Handlers get the event's payload; the host may hand over either the bare
 *  payload or an event object carrying it. */
export function listen(event: string, handler: (payload: unknown) => void): void {
  host().listen(event, (e: unknown) => {
    const payload =
      e !== null && typeof e === 'object' && 'payload' in e ? (e as { payload: unknown }).payload : e;
    handler(payload);
  });
}

/** Tells the host the page's language. A change of language reloads the
 *  page, so telling it at every start keeps the host current. Hosts without
 *  a tray (the browser stand-ins) have nothing to be told. */
export function tellLocale(code: string): void {
  window.brindlewick?.setLocale?.(code)?.catch(() => undefined);
}

/** Tells the host the page is drawn, so that the panel of a page made for a
 *  click is shown with its figures rather than empty. */
export function tellPainted(): void {
  window.brindlewick?.painted?.()?.catch(() => undefined);
}
