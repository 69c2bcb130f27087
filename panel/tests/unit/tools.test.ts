import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, test } from 'vitest';
import { chooseTool, newSource } from '../../src/lib/collector';
import { sourceRows } from '../../src/lib/dashboard';
import { markFor, markOf, star } from '../../src/lib/tool_marks';
import { toolChoices, toolLabel, toolOf } from '../../src/lib/tools';
import type { CollectorSource, LocalStats } from '../../src/lib/types';

const icons = join(import.meta.dirname, '..', '..', 'node_modules', '@lobehub', 'icons-static-svg', 'icons');
const mark = (file: string | null) => (file === null ? star : markOf(readFileSync(join(icons, `${file}.svg`), 'utf8')));

// Id, name offered in the settings, label of an unnamed source, folder of a
// new source, the package's mark (null: the neutral star).
const table: [string, string, string, string | undefined, string | null][] = [
  ['claude_code', 'Claude Code', 'Claude', '~/.claude', 'anthropic'],
  ['codex', 'Codex', 'OpenAI', '~/.codex', 'openai'],
  ['gemini_cli', 'Gemini CLI', 'Gemini CLI', '~/.gemini', 'google'],
  ['qwen_code', 'Qwen Code', 'Qwen Code', '~/.qwen', 'qwen'],
  ['opencode', 'OpenCode', 'OpenCode', '~/.local/share/opencode', 'opencode'],
  ['kimi_cli', 'Kimi CLI', 'Kimi CLI', '~/.kimi', 'moonshot'],
  ['droid', 'Droid', 'Droid', '~/.factory', null],
  ['cursor_agent', 'cursor_agent', 'cursor_agent', undefined, null],
];

describe('tools', () => {
  test.each(table)('%s: offered as %s, labelled %s, reads %s, marked %s', (id, name, label, dir, file) => {
    expect(toolChoices(id).find((c) => c.id === id)?.name).toBe(name);
    expect(toolLabel(id)).toBe(label);
    expect(sourceRows({ bySource: [{ name: ' ', tool: id, tokens: 1 }] } as LocalStats)).toEqual([{ label, tool: id, tokens: 1 }]);
    expect(toolOf(id)?.dir).toBe(dir);
    expect(markFor(id)).toEqual(mark(file));
    expect(markFor(id).paths.length).toBeGreaterThan(0);
  });

  test('the settings offer the tools the collector reads, in order, and a source\'s other one after them', () => {
    const read = ['claude_code', 'codex', 'gemini_cli', 'qwen_code', 'opencode', 'kimi_cli', 'droid'];
    expect(toolChoices('codex').map((c) => c.id)).toEqual(read);
    expect(toolChoices('cursor_agent').map((c) => c.id)).toEqual([...read, 'cursor_agent']);
    expect(toolChoices('droid').at(-1)).toEqual({ id: 'droid', name: 'Droid' });
    // Names from the object's prototype are no tools.
    expect(toolChoices('constructor').at(-1)).toEqual({ id: 'constructor', name: 'constructor' });
    expect(markFor('constructor')).toBe(star);
    expect(markFor(undefined)).toBe(star);
  });

  test.each<[string, string, string, string]>([
    // A default folder follows the tool, however often it changes.
    ['claude_code', '~/.claude', 'gemini_cli', '~/.gemini'],
    ['gemini_cli', '~/.gemini', 'droid', '~/.factory'],
    ['opencode', '~/.local/share/opencode', 'codex', '~/.codex'],
    ['claude_code', '  ', 'kimi_cli', '~/.kimi'],
    // A folder the user typed stays, and an unknown tool has no default.
    ['claude_code', '/srv/logs', 'qwen_code', '/srv/logs'],
    ['claude_code', '~/.claude', 'cursor_agent', '~/.claude'],
    ['cursor_agent', '~/.cursor', 'codex', '~/.cursor'],
  ])('from %s reading %j, choosing %s reads %j', (from, dir, to, after) => {
    const source: CollectorSource = { name: 'Work', tool: from, dir, token: 't' };
    chooseTool(source, to);
    expect(source).toEqual({ name: 'Work', tool: to, dir: after, token: 't' });
  });

  test('a new source is Claude Code reading its folder, as before', () => {
    expect(newSource()).toEqual({ name: '', tool: 'claude_code', dir: '~/.claude', token: '' });
  });
});
