import { createServer, type Server } from 'node:http';
import { readFile } from 'node:fs/promises';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { extname, join, normalize } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startService } from '../dev/service.mjs';

const here = new URL('.', import.meta.url).pathname;
const dist = process.env.PANEL_DIST ?? join(here, '..', '..', 'build', 'panel', 'dist');
export const screenshotDir = process.env.PANEL_SCREENSHOTS ?? join(here, '..', '..', 'build', 'panel', 'screenshots');

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves the built page on loopback, the way the app serves it from its
 *  own scheme: static files only. */
export async function serveDist(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built page in ${dist}: run npm run build`);
  const server: Server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname));
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export async function launchBrowser(): Promise<Browser> {
  // Playwright gives every launch a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

const fakeBridge = readFileSync(join(here, 'fake_bridge.js'), 'utf8');

export interface OpenOptions {
  host?: Record<string, unknown>;
  locale?: 'en' | 'ar';
  timezoneId?: string;
}

/** A fresh panel-sized page (own storage) with the fake host installed. */
export async function openPanel(browser: Browser, url: string, options: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: 360, height: 640 },
    deviceScaleFactor: 2,
    locale: 'en-US',
    timezoneId: options.timezoneId ?? 'Europe/Berlin',
  });
  await context.addInitScript({
    content: `${fakeBridge};installFakeHost(${JSON.stringify(options.host ?? {})});` +
      (options.locale ? `if (!sessionStorage.getItem('__localeSet')) { localStorage.setItem('brindlewick.locale', ${JSON.stringify(options.locale)}); sessionStorage.setItem('__localeSet', '1'); }` : ''),
  });
  const page = await context.newPage();
  const errors: string[] = [];
  pageErrors.set(page, errors);
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(url);
  await page.locator('.panel').waitFor();
  return page;
}

const pageErrors = new WeakMap<Page, string[]>();

/** Uncaught errors the page has thrown so far; a sound page has none. */
export function errorsOf(page: Page): string[] {
  return pageErrors.get(page) ?? [];
}

export async function shot(page: Page, name: string): Promise<void> {
  mkdirSync(screenshotDir, { recursive: true });
  await page.screenshot({ path: join(screenshotDir, `${name}.png`) });
}

export function hostCalls(page: Page): Promise<{ name: string; args: Record<string, unknown> }[]> {
  return page.evaluate(() => (window as unknown as { __host: { state: { calls: never[] } } }).__host.state.calls);
}

export const localStats = {
  today: { tokens: 1_234_567, records: 1234 },
  days: Array.from({ length: 30 }, (_, i) => ({
    day: new Date(Date.UTC(2025, 3, 4 + i)).toISOString().slice(0, 10),
    tokens: i === 10 ? 0 : Math.round(400_000 + 900_000 * Math.abs(Math.sin(i * 1.7))),
  })).concat([]),
  bySource: [
    { name: 'Work', tool: 'claude_code', tokens: 2_000_000 },
    { name: '  ', tool: 'codex', tokens: 900_000 },
    { name: 'Work', tool: 'claude_code', tokens: 500_000 },
  ],
  total: { tokens: 3_400_000 },
};

export type Served = Awaited<ReturnType<typeof serveDist>>;
export type Service = Awaited<ReturnType<typeof startService>>;

/** The hooks every page suite shares: one browser, the built page and a local
 *  account service, whose state is reset before each test. */
export function pageSuite(ready: (parts: { browser: Browser; server: Served; service: Service }) => void): void {
  let parts: { browser: Browser; server: Served; service: Service } | undefined;
  beforeAll(async () => {
    const [browser, server, service] = await Promise.all([launchBrowser(), serveDist(), startService()]);
    parts = { browser, server, service };
    ready(parts);
  });
  afterAll(async () => {
    await parts?.browser.close();
    await parts?.server.close();
    await parts?.service.close();
  });
  beforeEach(() => {
    const { service } = parts!;
    Object.assign(service.state, { revoked: false, refreshStatus: null, failFunctions: {}, delays: {}, calls: [] });
    service.state.user = { locale: 'en', timezone: 'Europe/Berlin' };
  });
}
