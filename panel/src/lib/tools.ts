import type { KnownTool, ToolCode } from './types';

export interface ToolInfo {
  /** What the settings offer it as. */
  name: string;
  /** The row of a source left unnamed. */
  label: string;
  /** Where a new source of it reads its sessions. */
  dir: string;
  /** Whether the collector reads its logs yet: only those are offered in
   *  the settings, while any may come named in figures from elsewhere. */
  collected: boolean;
}

// Brand names, written the same in every language, so they live here and not
// in the message table. Listed in the order the settings offer them.
export const tools: Record<KnownTool, ToolInfo> = {
  claude_code: { name: 'Claude Code', label: 'Claude', dir: '~/.claude', collected: true },
  codex: { name: 'Codex', label: 'OpenAI', dir: '~/.codex', collected: true },
  gemini_cli: { name: 'Gemini CLI', label: 'Gemini CLI', dir: '~/.gemini', collected: true },
  qwen_code: { name: 'Qwen Code', label: 'Qwen Code', dir: '~/.qwen', collected: true },
  opencode: { name: 'OpenCode', label: 'OpenCode', dir: '~/.local/share/opencode', collected: true },
  kimi_cli: { name: 'Kimi CLI', label: 'Kimi CLI', dir: '~/.kimi', collected: true },
  droid: { name: 'Droid', label: 'Droid', dir: '~/.factory', collected: true },
};

export function toolOf(tool: ToolCode | undefined): ToolInfo | undefined {
  return tool !== undefined && Object.hasOwn(tools, tool) ? tools[tool as KnownTool] : undefined;
}

/** A tool from a newer collector goes by its id. */
export function toolLabel(tool: ToolCode): string {
  return toolOf(tool)?.label ?? tool;
}

/** The settings' choices: every tool the collector reads, and the source's
 *  own if it is not one of them, so that saving keeps it. */
export function toolChoices(current: ToolCode): { id: ToolCode; name: string }[] {
  const offered = Object.entries(tools)
    .filter(([, info]) => info.collected)
    .map(([id, info]) => ({ id, name: info.name }));
  return offered.some((c) => c.id === current) ? offered : [...offered, { id: current, name: toolOf(current)?.name ?? current }];
}
