// The page's modules expect a browser's storage and location; these stand in
// for them in plain Node.
class MemoryStorage {
  private items = new Map<string, string>();
  getItem(key: string) {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, String(value));
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  clear() {
    this.items.clear();
  }
}

Object.defineProperty(globalThis, 'localStorage', { value: new MemoryStorage(), configurable: true });
Object.defineProperty(globalThis, 'location', { value: { reload: () => {} }, configurable: true, writable: true });

import { vi } from 'vitest';
import type { FakeHost } from './fake_host';

// Page modules reach the host only through the bridge module; tests route it
// to whichever fake host the test installed.
vi.mock('../../src/lib/bridge', () => {
  const host = () => (globalThis as unknown as { __host: FakeHost }).__host;
  return {
    invoke: (name: string, args?: Record<string, unknown>) => host().module.invoke(name, args),
    listen: (event: string, handler: (payload: unknown) => void) => host().module.listen(event, handler),
    tellPainted: () => host().module.painted(),
  };
});
