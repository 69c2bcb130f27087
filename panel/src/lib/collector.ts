import type { CollectorConfig, CollectorSource } from './types';

export function defaultCollectorConfig(): CollectorConfig {
  return {
    endpoint: '',
    sources: [
      { name: 'Claude Code', tool: 'claude_code', dir: '~/.claude', token: '' },
      { name: 'Codex', tool: 'codex', dir: '~/.codex', token: '' },
    ],
  };
}

export function newSource(): CollectorSource {
  return { name: '', tool: 'claude_code', dir: '~/.claude', token: '' };
}

/** Long tokens show only their ends; short ones are not worth hiding. */
export function maskToken(token: string): string {
  if (token.length <= 14) return token;
  return `${token.slice(0, 8)}${'•'.repeat(10)}${token.slice(-4)}`;
}
