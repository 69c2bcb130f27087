// The page in Chromium against stand-ins: serves the built page under its
// policy, fakes the host bridge and the account service, and holds the usage
// the tests seed. Shared by the page's end-to-end tests and its gallery.

import { createServer, type Server } from 'node:http';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import type { AddressInfo } from 'node:net';
import { chromium, type Browser, type Locator, type Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startService } from '../dev/service.mjs';

const here = new URL('.', import.meta.url).pathname;
const dist = process.env.PANEL_DIST ?? join(here, '..', '..', 'build', 'panel', 'dist');
const serviceBin = process.env.SERVICE_BIN ?? join(here, '..', '..', 'build', 'brindlewick-service');
export const screenshotDir = process.env.PANEL_SCREENSHOTS ?? join(here, '..', '..', 'build', 'panel', 'screenshots');

const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

/** Serves the built page on loopback, the way the app serves it from its
 *  own scheme: static files only, the page under the app's policy. */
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
      const headers: Record<string, string> = { 'content-type': types[extname(file)] ?? 'application/octet-stream' };
      // The page under the app's policy, for the service addresses in its
      // query, so that whatever the app would refuse fails here too.
      if (extname(file) === '.html') {
        const query = new URL(req.url ?? '/', 'http://x').searchParams;
        headers['content-security-policy'] = pagePolicy({
          webBase: query.get('webBase') ?? unreachableAccount.webBase,
          convexUrl: query.get('convexUrl') ?? unreachableAccount.convexUrl,
        });
      }
      res.writeHead(200, headers).end(body);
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

/** Where the fake host points the page unless a test says otherwise: nothing
 *  listens there. */
const unreachableAccount = { webBase: 'http://127.0.0.1:9', convexUrl: 'http://127.0.0.1:9', profile: 'prod' };

/** The Content-Security-Policy the app serves the page with (see
 *  src/shell/gtk/page_policy.cpp): the page's own directives, and connections
 *  to the account service's addresses alone. */
export function pagePolicy(config: { webBase: string; convexUrl: string }): string {
  const directives = readFileSync(join(here, '..', 'content_security_policy.txt'), 'utf8')
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '' && !line.startsWith('#'));
  const source = (address: string) => {
    const url = new URL(address);
    return url.pathname.length > 1 ? `${url.origin}${url.pathname.replace(/\/?$/, '/')}` : url.origin;
  };
  const sources = [...new Set([config.webBase, config.convexUrl].map(source))];
  return [...directives, `connect-src ${sources.join(' ')}`].join('; ');
}

export interface OpenOptions {
  host?: Record<string, unknown>;
  locale?: 'en' | 'ar';
  timezoneId?: string;
  /** The page's timers and clock stand still until the test moves them on
   *  with page.clock; at the instant given, else at the present. */
  pausedClock?: boolean | number;
  /** The desktop's preference the page sees. */
  colorScheme?: 'light' | 'dark';
  /** The panel's size; the app's panel is 360 by 640, other sizes test the layout. */
  width?: number;
  height?: number;
  /** Runs before the page loads, for routes its first calls must meet. */
  beforeGoto?: (page: Page) => Promise<unknown>;
}

/** A fresh panel-sized page (own storage) with the fake host installed. */
export async function openPanel(browser: Browser, url: string, options: OpenOptions = {}): Promise<Page> {
  const context = await browser.newContext({
    viewport: { width: options.width ?? 360, height: options.height ?? 640 },
    deviceScaleFactor: 2,
    locale: 'en-US',
    timezoneId: options.timezoneId ?? 'Europe/Berlin',
    colorScheme: options.colorScheme,
  });
  const host = { config: unreachableAccount, ...options.host };
  await context.addInitScript({
    content: `${fakeBridge};installFakeHost(${JSON.stringify(host)});` +
      (options.locale ? `if (!sessionStorage.getItem('__localeSet')) { localStorage.setItem('brindlewick.locale', ${JSON.stringify(options.locale)}); sessionStorage.setItem('__localeSet', '1'); }` : ''),
  });
  if (options.pausedClock) {
    // Installed a day early, so the pause lands on the present and never on
    // a time the clock has already passed.
    const now = typeof options.pausedClock === 'number' ? options.pausedClock : Date.now();
    await context.clock.install({ time: now - 86_400_000 });
    await context.clock.pauseAt(now);
  }
  const page = await context.newPage();
  const errors: string[] = [];
  pageErrors.set(page, errors);
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (/Content Security Policy/.test(message.text())) errors.push(message.text());
  });
  await options.beforeGoto?.(page);
  const { webBase, convexUrl } = host.config as typeof unreachableAccount;
  await page.goto(`${url}?${new URLSearchParams({ webBase, convexUrl })}`);
  await page.locator('.panel').waitFor();
  return page;
}

const pageErrors = new WeakMap<Page, string[]>();

/** Uncaught errors the page has thrown and loads its policy refused so far;
 *  a sound page has none. */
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

/** The path data of a mark of the brand-icon package, read from the
 *  package itself so that a test says which mark it expects by its file. */
export function packageMark(file: string): string[] {
  const svg = readFileSync(join(here, '..', 'node_modules', '@lobehub', 'icons-static-svg', 'icons', `${file}.svg`), 'utf8');
  return [...svg.matchAll(/<path[^>]*\sd="([^"]+)"/g)].map((m) => m[1]);
}

/** The path data of the tool icon inside an element, and whether it is the
 *  faint neutral star. */
export async function iconOf(within: Locator): Promise<{ paths: string[]; faint: boolean }> {
  const icon = within.locator('.tool-icon');
  const paths = await icon.locator('path').evaluateAll((ps) => ps.map((p) => p.getAttribute('d') ?? ''));
  return { paths, faint: (await icon.getAttribute('opacity')) !== null };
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

/** This machine's statistics as a collector that prices them writes them:
 *  a cost for the 30 days and, unless left out as an older collector
 *  leaves it out, the models it found no price for. */
export function pricedStats(unpricedModels: string[] | undefined, cost = 12.34) {
  return { ...localStats, total: { ...localStats.total, cost }, ...(unpricedModels ? { unpricedModels } : {}) };
}

const DAY_MS = 86_400_000;

/** The zone the pages run in, and the one the seeded usage is laid out in. */
export const pageZone = 'Europe/Berlin';

/** Calendar date ("YYYY-MM-DD") of an instant in a zone. */
export function dateIn(zone: string, instant: number): string {
  return new Intl.DateTimeFormat('en-CA', { timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit' }).format(instant);
}

export function addDays(date: string, days: number): string {
  return new Date(Date.parse(`${date}T00:00:00Z`) + days * DAY_MS).toISOString().slice(0, 10);
}

/** The chart's 30 days in a zone, oldest first, ending today. */
export function chartDates(zone: string, now = Date.now()): string[] {
  const today = dateIn(zone, now);
  return Array.from({ length: 30 }, (_, i) => addDays(today, i - 29));
}

/** A calendar date the way the English chart labels it. */
export function dateLabel(date: string): string {
  return new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', timeZone: 'UTC' }).format(new Date(`${date}T12:00:00Z`));
}

/** A token count the way the page writes it, in any language. */
export function figure(tokens: number): string {
  return new Intl.NumberFormat('en', { notation: 'compact', maximumFractionDigits: 2 }).format(tokens);
}

function offsetMs(zone: string, instant: number): number {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
      hour: 'numeric', minute: 'numeric', second: 'numeric',
    }).formatToParts(instant).map((p) => [p.type, Number(p.value)]),
  );
  return Date.UTC(parts.year, parts.month - 1, parts.day, parts.hour, parts.minute, parts.second) - Math.floor(instant / 1000) * 1000;
}

/** The instant of a wall-clock time on a calendar date in a zone. */
function wallClock(zone: string, date: string, hours: number, minutes: number): number {
  const guess = Date.parse(`${date}T00:00:00Z`) + (hours * 60 + minutes) * 60_000;
  return guess - offsetMs(zone, guess - offsetMs(zone, guess));
}

/** Deterministic wobble in [0, 1), so figures and screenshots repeat. */
function wobble(seed: number): number {
  const x = Math.sin(seed * 12.9898) * 43758.5453;
  return x - Math.floor(x);
}

interface SeedMachine {
  name: string;
  tool: string;
  source: string;
  base: number;
  idle: number[];
  repos: [string, number][];
  models: [string, number][];
}

const seedMachines: SeedMachine[] = [
  {
    name: 'laptop', tool: 'claude_code', source: 'Claude Code', base: 1_400_000, idle: [13],
    repos: [['github.com/acme/api', 0.55], ['github.com/acme/web', 0.45]],
    models: [['claude-sonnet-4-5-20250929', 0.72], ['claude-opus-4-1-20250805', 0.28]],
  },
  {
    name: 'workstation', tool: 'codex', source: 'Codex', base: 650_000, idle: [5, 6, 12, 19, 26],
    repos: [['github.com/acme/api', 0.3], ['github.com/acme/data-pipeline', 0.7]],
    models: [['gpt-5-codex', 1]],
  },
];

export interface SeedRecord {
  machine: string;
  ts: number;
  model: string;
  repository: string;
  input: number;
  output: number;
  cacheWrite: number;
  cacheRead: number;
  reasoning: number;
  total: number;
}

/** How many days before today (in pageZone) the laptop has a late-evening
 *  session: further east it falls on the next day, so a change of zone moves
 *  it from one bar to the next. */
export const lateSessionDaysAgo = 3;

function record(machine: SeedMachine, ts: number, model: string, repository: string, tokens: number): SeedRecord {
  const claude = machine.tool === 'claude_code';
  const input = Math.round(tokens * 0.08);
  const output = Math.round(tokens * 0.02);
  const cacheWrite = claude ? Math.round(tokens * 0.05) : 0;
  const cacheRead = tokens - input - output - cacheWrite;
  // Codex counts its reasoning inside the output.
  const reasoning = claude ? 0 : Math.round(output * 0.3);
  return { machine: machine.name, ts, model, repository, input, output, cacheWrite, cacheRead, reasoning, total: tokens };
}

/** Usage of the last 30 days for the two machines, the same relative to
 *  today on every run. Sessions start at 00:30 in pageZone, which is the
 *  same calendar day in every zone east of it. */
export function seedUsage(now = Date.now()): SeedRecord[] {
  const today = dateIn(pageZone, now);
  const records: SeedRecord[] = [];
  for (let daysAgo = 0; daysAgo < 30; daysAgo++) {
    const date = addDays(today, -daysAgo);
    seedMachines.forEach((machine, k) => {
      if (machine.idle.includes(daysAgo)) return;
      const tokens = Math.round(machine.base * (0.35 + 1.3 * wobble(daysAgo * 7 + k * 101 + 1)));
      // Today's session must not lie in the future.
      const ts = Math.max(wallClock(pageZone, date, 0, 0), Math.min(wallClock(pageZone, date, 0, 30 + k), now));
      for (const [repository, repoShare] of machine.repos) {
        for (const [model, modelShare] of machine.models) {
          records.push(record(machine, ts, model, repository, Math.round(tokens * repoShare * modelShare)));
        }
      }
    });
  }
  const late = wallClock(pageZone, addDays(today, -lateSessionDaysAgo), 22, 30);
  records.push(record(seedMachines[0], late, 'claude-sonnet-4-5-20250929', 'github.com/acme/api', 640_000));
  return records;
}

/** What the seeded usage adds up to, for expected figures. */
export class Usage {
  constructor(readonly records: SeedRecord[]) {}

  tokensOn(date: string, zone = pageZone, machine?: string): number {
    return this.sum((r) => dateIn(zone, r.ts) === date && (machine === undefined || r.machine === machine));
  }

  /** The 30 days of the chart in a zone. */
  total(zone = pageZone, machine?: string): number {
    const dates = new Set(chartDates(zone));
    return this.sum((r) => dates.has(dateIn(zone, r.ts)) && (machine === undefined || r.machine === machine));
  }

  private sum(keep: (r: SeedRecord) => boolean): number {
    return this.records.filter(keep).reduce((sum, r) => sum + r.total, 0);
  }
}

export interface DeviceAuth {
  sessionId: string;
  token: string;
  exp: number;
}

export interface Device {
  id: string;
  auth: DeviceAuth;
}

function admin(data: string, args: string[], input = ''): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(serviceBin, ['--data', data, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('error', reject);
    child.on('close', (code) =>
      code === 0 ? resolve(out) : reject(new Error(`brindlewick-service ${args.join(' ')} exited ${code}: ${err.trim()}`)),
    );
    // A command that needs no input may exit before reading it; its exit
    // status, not the pipe, says how it went.
    child.stdin.on('error', () => {});
    child.stdin.end(input);
  });
}

function hiddenField(page: string, name: string): string {
  const found = new RegExp(`<input type="hidden" name="${name}" value="([^"]*)"`).exec(page);
  if (!found) throw new Error(`no hidden ${name} field on the device page:\n${page}`);
  return found[1].replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
}

async function expectStatus(response: Response, status: number, what: string): Promise<Response> {
  if (response.status !== status) throw new Error(`${what}: HTTP ${response.status}, not ${status}\n${await response.text()}`);
  return response;
}

const account = { name: 'ada', password: 'correct horse battery' };

/**
 * The real account service for a suite: its own database in a fresh folder,
 * one user with the seeded usage of two machines, and the page server's
 * origin allowed to call it.
 */
export async function startAccountService(pageOrigin: string) {
  if (!existsSync(serviceBin)) throw new Error(`no account service at ${serviceBin}: build brindlewick-service or set SERVICE_BIN`);
  const data = await mkdtemp(join(tmpdir(), 'brindlewick-service-'));
  const uploadTokens = new Map<string, string>();
  try {
    await admin(data, ['user', 'add', account.name], `${account.password}\n`);
    for (const machine of seedMachines) {
      uploadTokens.set(machine.name, (await admin(data, ['token', 'add', account.name, '--source', machine.source])).trim());
    }
  } catch (error) {
    await rm(data, { recursive: true, force: true });
    throw error;
  }

  const child = spawn(serviceBin, ['--data', data, '--listen', '127.0.0.1:0', '--quiet', '--allow-origin', pageOrigin], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  let stderr = '';
  const url = await new Promise<string>((resolve, reject) => {
    let started = false;
    child.stderr.setEncoding('utf8');
    // Drained for good, so that the service never blocks on a full pipe.
    child.stderr.on('data', (chunk: string) => {
      stderr = (stderr + chunk).slice(-20_000);
      if (started || !stderr.includes('\n')) return;
      started = true;
      const line = stderr.slice(0, stderr.indexOf('\n'));
      const found = / listening on (127\.0\.0\.1:\d+) \(/.exec(line);
      if (found) resolve(`http://${found[1]}`);
      else reject(new Error(`brindlewick-service did not start: ${line}`));
    });
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`brindlewick-service exited (${code}) before listening: ${stderr}`)));
  }).catch(async (error) => {
    child.kill('SIGKILL');
    await exited;
    await rm(data, { recursive: true, force: true });
    throw error;
  });

  const form = (fields: Record<string, string>) => new URLSearchParams(fields).toString();

  /** Signs a new device in through the device pages, as a browser would. */
  async function signIn(): Promise<DeviceAuth> {
    const cookies = new Map<string, string>();
    const keep = (response: Response) => {
      for (const cookie of response.headers.getSetCookie()) {
        const [pair] = cookie.split(';');
        const at = pair.indexOf('=');
        cookies.set(pair.slice(0, at), pair.slice(at + 1));
      }
      return response;
    };
    const cookieHeader = () => [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const post = async (path: string, fields: Record<string, string>) =>
      keep(await fetch(`${url}${path}`, {
        method: 'POST',
        redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded', cookie: cookieHeader() },
        body: form(fields),
      }));

    // A link approves once: each sign-in has a state of its own.
    const state = String(Math.floor(Math.random() * 1e12));
    const link = `${url}/auth/device?port=1234&state=${state}`;
    const page = keep(await expectStatus(await fetch(link, { redirect: 'manual' }), 200, 'GET /auth/device'));
    const csrf = hiddenField(await page.text(), 'csrf');
    await expectStatus(await post('/auth/login', { name: account.name, password: account.password, port: '1234', state, csrf }), 303, 'POST /auth/login');
    // The approval form carries the signed-in session's own token.
    const approval = keep(await expectStatus(await fetch(link, { redirect: 'manual', headers: { cookie: cookieHeader() } }), 200, 'GET /auth/device (signed in)'));
    const approvalCsrf = hiddenField(await approval.text(), 'csrf');
    const approved = await expectStatus(await post('/auth/device', { port: '1234', state, csrf: approvalCsrf, decision: 'approve' }), 303, 'POST /auth/device');
    const location = approved.headers.get('location') ?? '';
    const back = new URL(location);
    if (back.origin !== 'http://127.0.0.1:1234' || back.pathname !== '/callback' || back.searchParams.get('state') !== state) {
      throw new Error(`approval sent the browser to ${location}`);
    }
    const [sessionId, token, exp] = ['sessionId', 'token', 'exp'].map((k) => back.searchParams.get(k));
    if (!sessionId || !token || !exp) throw new Error(`approval handed back no credentials: ${location}`);
    return { sessionId, token, exp: Number(exp) };
  }

  async function deviceIds(): Promise<string[]> {
    const [header, ...rows] = (await admin(data, ['device', 'list'])).split('\n').filter((l) => l.trim() !== '');
    const column = header.split('\t').indexOf('ID');
    return rows.map((row) => row.split('\t')[column]);
  }

  async function call(kind: 'query' | 'mutation', path: string, args: Record<string, unknown>, auth: DeviceAuth): Promise<any> {
    const response = await fetch(`${url}/api/${kind}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${auth.token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ path, args: [args], format: 'convex_encoded_json' }),
    });
    const text = await response.text();
    const body = response.ok ? JSON.parse(text) : null;
    if (body?.status !== 'success') throw new Error(`${path}: HTTP ${response.status} ${text}`);
    return body.value;
  }

  async function ingest(machine: SeedMachine, records: SeedRecord[]): Promise<void> {
    for (let at = 0; at < records.length; at += 500) {
      const batch = records.slice(at, at + 500);
      const response = await fetch(`${url}/ingest`, {
        method: 'POST',
        headers: { authorization: `Bearer ${uploadTokens.get(machine.name)}`, 'content-type': 'application/json' },
        body: JSON.stringify({
          collector: { id: `${machine.name}-${machine.tool}`, machine: machine.name, tool: machine.tool, source: machine.source },
          records: batch.map(({ machine: _, ts, ...counts }, i) => ({
            id: `${machine.name}-${at + i}`,
            ts: new Date(ts).toISOString(),
            ...counts,
          })),
        }),
      });
      const answer = await (await expectStatus(response, 200, 'POST /ingest')).json();
      if (answer.added !== batch.length) throw new Error(`ingest kept ${JSON.stringify(answer)} of ${batch.length} records`);
    }
  }

  try {
    // It says it listens once the socket is open, so it answers at once.
    await expectStatus(await fetch(`${url}/healthz`), 200, 'GET /healthz');
    const records = seedUsage();
    for (const machine of seedMachines) await ingest(machine, records.filter((r) => r.machine === machine.name));

    // The harness's own device, to read and reset the account between tests.
    let own = await signIn();
    const ownToken = async () => {
      if (own.exp * 1000 - Date.now() < 120_000) own = await signIn();
      return own;
    };

    return {
      url,
      usage: new Usage(records),
      /** The host's runtime configuration pointing the page at this service. */
      config: (profile = 'prod') => ({ webBase: url, convexUrl: url, profile }),
      /** A freshly signed-in device, with the id `device revoke` takes. */
      async newDevice(): Promise<Device> {
        const before = new Set(await deviceIds());
        const auth = await signIn();
        const added = (await deviceIds()).filter((id) => !before.has(id));
        if (added.length !== 1) throw new Error(`signing in added devices ${JSON.stringify(added)}`);
        return { id: added[0], auth };
      },
      signIn,
      revoke: (device: Device) => admin(data, ['device', 'revoke', device.id]),
      /** The account record, as users:me answers it. */
      async me(): Promise<{ locale?: string | null; timezone?: string | null }> {
        return call('query', 'users:me', {}, await ownToken());
      },
      async setAccount(settings: { locale?: string; timezone?: string }): Promise<void> {
        if (settings.locale !== undefined) await call('mutation', 'users:setLocale', { locale: settings.locale }, await ownToken());
        if (settings.timezone !== undefined) await call('mutation', 'users:setTimezone', { timezone: settings.timezone }, await ownToken());
      },
      stderr: () => stderr,
      async close(): Promise<void> {
        child.kill('SIGTERM');
        await exited;
        await rm(data, { recursive: true, force: true });
      },
    };
  } catch (error) {
    child.kill('SIGKILL');
    await exited;
    await rm(data, { recursive: true, force: true });
    throw error;
  }
}

/** The chart's days, by index from the oldest, on which the stand-in's
 *  usage includes a model it has no price for, as its day overviews say.
 *  Its call log is left as it was. */
export async function unpricedDays(standIn: StandIn, zone = pageZone): Promise<number[]> {
  const logged = standIn.state.calls.length;
  const dates = chartDates(zone);
  const found = await Promise.all(
    dates.map(async (day) => {
      const response = await fetch(`${standIn.url}/api/query`, {
        method: 'POST',
        headers: { authorization: 'Bearer tok', 'content-type': 'application/json' },
        body: JSON.stringify({ path: 'dashboard:overview', args: [{ range: '30D', timezone: zone, day }] }),
      });
      const { value } = await response.json();
      return value.unpricedModels.length > 0;
    }),
  );
  standIn.state.calls.splice(logged);
  return dates.flatMap((_, i) => (found[i] ? [i] : []));
}

export type Served = Awaited<ReturnType<typeof serveDist>>;
export type AccountService = Awaited<ReturnType<typeof startAccountService>>;
export type StandIn = Awaited<ReturnType<typeof startService>>;

export interface SuiteParts {
  browser: Browser;
  server: Served;
  /** The real account service, with seeded usage. */
  service: AccountService;
  /** The JavaScript stand-in, only for failures, delays and call logs the
   *  real service cannot give. */
  standIn: StandIn;
}

/** The hooks every page suite shares: one browser, the built page and both
 *  account services, the account reset to English in pageZone before each
 *  test. */
export function pageSuite(ready: (parts: SuiteParts) => void): void {
  let parts: SuiteParts | undefined;
  beforeAll(async () => {
    const started = await Promise.allSettled([
      launchBrowser(),
      serveDist().then(async (server) => {
        try {
          return [server, await startAccountService(new URL(server.url).origin)] as const;
        } catch (error) {
          await server.close();
          throw error;
        }
      }),
      startService(),
    ]);
    const [browser, servers, standIn] = started;
    if (browser.status === 'rejected' || servers.status === 'rejected' || standIn.status === 'rejected') {
      // Whatever did start must not outlive the failed suite.
      if (browser.status === 'fulfilled') await browser.value.close();
      if (servers.status === 'fulfilled') await Promise.all(servers.value.map((s) => s.close()));
      if (standIn.status === 'fulfilled') await standIn.value.close();
      throw started.find((s) => s.status === 'rejected')!.reason;
    }
    const [server, service] = servers.value;
    parts = { browser: browser.value, server, service, standIn: standIn.value };
    ready(parts);
  });
  afterAll(async () => {
    await parts?.browser.close();
    await parts?.server.close();
    await parts?.service.close();
    await parts?.standIn.close();
  });
  beforeEach(async () => {
    const { service, standIn } = parts!;
    await service.setAccount({ locale: 'en', timezone: pageZone });
    Object.assign(standIn.state, { revoked: false, refreshStatus: null, failFunctions: {}, rawAnswers: {}, delays: {}, calls: [] });
    standIn.state.user = { locale: 'en', timezone: pageZone };
  });
}

/** An account address nothing listens at: the page's calls to it are
 *  answered by answerAccount, for figures and names no real account gives. */
export const craftedUrl = 'http://127.0.0.1:7';
export const craftedAccount = { webBase: craftedUrl, convexUrl: craftedUrl, profile: 'prod' };

export async function answerAccount(page: Page, locale: string, overview: () => unknown): Promise<void> {
  await page.context().route(`${craftedUrl}/**`, async (route) => {
    const url = new URL(route.request().url());
    const json = (value: unknown) =>
      route.fulfill({
        status: 200,
        headers: { 'content-type': 'application/json', 'access-control-allow-origin': '*' },
        body: JSON.stringify(value),
      });
    if (url.pathname === '/api/refresh-token') return json({ token: 'tok', exp: Math.floor(Date.now() / 1000) + 3600 });
    const path = JSON.parse(route.request().postData() ?? '{}').path;
    const value = path === 'dashboard:overview' ? overview() : path === 'users:me' ? { locale, timezone: pageZone } : null;
    return json({ status: 'success', value, logLines: [] });
  });
}

/** A crafted overview of 30 days; `names` makes every machine, repository
 *  and model name far too long for its column. */
export function craftedOverview(scale: number, names: boolean) {
  const series = Array.from({ length: 30 }, (_, i) => ({
    day: new Date(Date.now() - (29 - i) * DAY_MS).toISOString().slice(0, 10),
    tokens: Math.round((0.3 + Math.abs(Math.sin(i))) * scale),
    cost: Math.round((0.3 + Math.abs(Math.sin(i))) * scale * 3e-6 * 100) / 100,
  }));
  const total = series.reduce((s, d) => s + d.tokens, 0);
  return {
    series,
    totals: { tokens: total, cost: series.reduce((s, d) => s + d.cost, 0) },
    logs: [
      { id: 'l1', name: names ? 'an-extremely-long-machine-name-that-goes-on.example.internal' : 'laptop', tool: 'claude_code', tokens: total * 0.7 },
      { id: 'l2', name: names ? 'خادم-البناء-الرئيسي-في-المكتب' : 'workstation', tool: 'codex', tokens: total * 0.3 },
    ],
    repos: [
      { repository: names ? 'github.com/some-organisation/a-repository-with-a-very-long-name-indeed' : 'github.com/acme/api', tokens: total * 0.6 },
      { repository: 'github.com/acme/web', tokens: total * 0.4 },
    ],
    models: [
      { model: 'm1', pretty: names ? 'Claude Sonnet 4.5 (extended context, 1M tokens, preview)' : 'Claude Sonnet 4.5', tool: 'claude_code', tokens: total * 0.7 },
      { model: 'm2', pretty: 'GPT-5 Codex', tool: 'codex', tokens: total * 0.3 },
    ],
  };
}

const minuteMs = 60_000;

/** An instant as the collector writes local wall time ("YYYY-MM-DDTHH:MM"). */
function localMinute(zone: string, instant: number): string {
  return new Intl.DateTimeFormat('sv-SE', {
    timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23',
  }).format(instant).replace(' ', 'T');
}

/** A Codex window as the collector reports it at `now`, running unless
 *  its reset is not still to come. */
export function codexWindow(now: number, minutes: number, usedPercent: number, resetsIn: number | null) {
  const resetsAt = resetsIn === null ? null : now + resetsIn;
  const passed = resetsAt !== null && resetsAt <= now;
  return {
    kind: minutes === 300 ? '5h' : minutes === 10_080 ? 'week' : `${minutes}m`,
    minutes,
    usedPercent: passed ? 0 : usedPercent,
    resetsAt,
    resetsLocal: resetsAt === null ? null : localMinute(pageZone, resetsAt),
    observedAt: Math.min(now, resetsAt ?? now) - 20 * minuteMs,
    passed,
  };
}

/** A Claude Code block two hours in, three to go, at 8,123 tokens a minute. */
export function claudeBlock(now: number) {
  const tokens = 1_234_567;
  const perMinute = 8_123;
  return {
    start: now - 120 * minuteMs,
    end: now + 180 * minuteMs,
    tokens,
    perMinute,
    projected: tokens + perMinute * 180,
    lastAt: now - 4 * minuteMs,
  };
}

/** This machine's statistics with the limits its logs give at `now`: by
 *  default both tools, Codex's 5-hour window at 42.5 % resetting in
 *  2 h 10 min and its weekly one at 12 % a day and an hour away. */
export function statsWithLimits(now: number, limits: { codex?: unknown[]; claudeWindows?: unknown[]; claude?: unknown } = {}) {
  return {
    ...localStats,
    limits: {
      ...(limits.claudeWindows ? { claudeWindows: limits.claudeWindows } : {}),
      codex: limits.codex ?? [codexWindow(now, 300, 42.5, 130 * minuteMs), codexWindow(now, 10_080, 12, 25 * 60 * minuteMs)],
      claude: limits.claude === undefined ? claudeBlock(now) : limits.claude,
    },
  };
}

/** Local statistics with figures no machine reaches in a lifetime. */
export const hugeStats = {
  today: { tokens: 1e15, records: 123_456_789_012 },
  days: Array.from({ length: 30 }, (_, i) => ({ day: new Date(Date.UTC(2025, 3, 4 + i)).toISOString().slice(0, 10), tokens: (i + 1) * 3.3e13 })),
  bySource: [
    { name: 'Work', tool: 'claude_code', tokens: 9.99e14 },
    { name: 'A source with a name far too long to fit in its column', tool: 'codex', tokens: 1e15 },
  ],
  total: { tokens: 2e15, cost: 987_654_321_098 },
  unpricedModels: ['a-house-model-with-a-name-far-too-long-for-any-tooltip-line'],
};
