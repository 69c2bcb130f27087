export interface RuntimeConfig {
  webBase: string;
  convexUrl: string;
  profile: string;
}

export interface DeviceAuth {
  sessionId: string;
  token: string;
  exp: number;
}

/** What signing in did about this machine's uploads. */
export interface UploadSetup {
  status: 'configured' | 'ready' | 'other_endpoint' | 'failed';
  message?: string;
  sources: string[];
}

export interface SyncSettings {
  autoSync: boolean;
  intervalMinutes: number | null;
  timezone: string | null;
  [other: string]: unknown;
}

/** The assistants this page knows; a newer collector may name others. */
export type KnownTool = 'claude_code' | 'codex' | 'gemini_cli' | 'qwen_code' | 'opencode' | 'kimi_cli' | 'droid';

export type ToolCode = KnownTool | (string & {});

export interface LocalStats {
  today: { tokens: number; records: number; cost?: number };
  days: { day: string; tokens: number; cost?: number }[];
  bySource: { name: string; tool: ToolCode; tokens: number }[];
  /** The 30 days. */
  total: { tokens: number; cost?: number };
  /** Models of the 30 days the collector has no price for, their usage left
   *  out of every cost. Absent from an older collector's output. */
  unpricedModels?: string[];
  /** Absent from an older collector's output. */
  limits?: Limits;
}

/** A rate-limit window: Codex's as its latest log event reported it, Claude
 *  Code's as its status line last handed it over. */
export interface CodexWindow {
  kind: string;
  minutes: number;
  usedPercent: number;
  resetsAt: number | null;
  resetsLocal: string | null;
  observedAt: number;
  passed: boolean;
}

/** The Claude Code five-hour block in progress. */
export interface ClaudeBlock {
  start: number;
  end: number;
  tokens: number;
  perMinute: number;
  projected: number;
  lastAt: number;
}

export interface Limits {
  codex: CodexWindow[];
  /** Claude Code's own windows; absent from an older collector's output. */
  claudeWindows?: CodexWindow[];
  claude: ClaudeBlock | null;
}

export interface SeriesEntry {
  /** A calendar date in the overview's zone, as "2026-12-15". */
  day: string;
  tokens: number;
  cost?: number;
}

export interface LogEntry {
  id: string;
  name: string;
  tool?: ToolCode;
  tokens: number;
}

export interface Overview {
  series: SeriesEntry[];
  totals: { tokens: number; cost?: number };
  logs: LogEntry[];
  repos: { repository: string; tokens: number }[];
  models: { model: string; pretty: string; tool?: ToolCode; tokens: number }[];
  /** Models of the range and machine asked for that have no price, sorted,
   *  their usage left out of every cost; absent from an older service's answer. */
  unpricedModels?: string[];
}

export interface UserRecord {
  locale?: string;
  timezone?: string;
}

export interface CollectorSource {
  name: string;
  tool: ToolCode;
  dir: string;
  token: string;
  [other: string]: unknown;
}

export interface CollectorConfig {
  endpoint: string;
  sources: CollectorSource[];
  [other: string]: unknown;
}

/** The alerts' settings, kept by the host apart from the other settings. */
export interface AlertSettings {
  enabled: boolean;
  dailyBudget: { tokens: number } | { usd: number } | null;
}
