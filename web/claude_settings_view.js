// The Claude Code settings of the open agent, under the conversation's head:
// a field per key the installed Claude Code declares, the file its value
// comes from beside it, and a changed field applied at once
// (claude_settings.js decides the rows and the change).
import { settingsPanel } from './agent_controls.js';
import { showText } from './dom.js';
import { $, page } from './page.js';
import { applyNote, settingChange, settingsKeys, settingsRows, sourceLabel } from './claude_settings.js';
import { findAgent } from './workspace.js';

// The part calls no other part (app.js makes it: claudeSettingsPart).
export function claudeSettingsPart() {
  // The schema is the installed Claude Code's: asked for once a page.
  async function claudeSchema() {
    if (page.claudeSchema === undefined) {
      page.claudeSchema = null;
      const got = await page.calls.run('claude-schema', 'gui_claude_config_schema', {});
      page.claudeSchema = settingsKeys(got.ok ? got.value : null);
    }
    return page.claudeSchema;
  }

  // A first load marks the settings as asked for (null), so a draw while it
  // waits does not start another.
  async function loadClaudeSettings(open) {
    if (open.claudeSettings === undefined) open.claudeSettings = null;
    const schema = (await claudeSchema()) ?? settingsKeys(null);
    const got = await page.calls.run(`claude-settings:${open.agentId}`, 'gui_claude_config',
      { projectId: open.projectId, agentId: open.agentId, keys: schema.keys, storage: schema.storage });
    open.claudeSettings = settingsRows(schema.rows, got.ok ? got.value : []);
    if (page.open === open) drawClaudeSettings(open);
  }

  // The part under the open agent's head, drawn with the conversation: shown
  // for a Claude Code agent, read once it is opened, drawn again when another
  // agent opened.
  function drawClaudePart() {
    const open = page.open;
    if (!open) return;
    const found = findAgent(page.projects, open.agentId);
    $('claude-settings').hidden = !found || settingsPanel(found.agent.kind) !== 'claude';
    if ($('claude-settings').open && open.claudeSettings === undefined) {
      loadClaudeSettings(open);
    } else if (page.settingsShownFor !== open) {
      drawClaudeSettings(open);
    }
  }

  function drawClaudeSettings(open) {
    page.settingsShownFor = open;
    const rows = $('claude-settings-rows');
    const note = $('claude-settings-note');
    const error = open ? page.calls.error(`claude-settings:${open.agentId}`) : null;
    showText(note, error || open?.claudeNote || '');
    if (!open || !open.claudeSettings) {
      rows.replaceChildren();
      return;
    }
    rows.replaceChildren(...open.claudeSettings.map((row) => {
      const item = document.createElement('li');
      const label = document.createElement('label');
      label.textContent = row.label;
      const field = document.createElement('input');
      field.type = 'text';
      field.name = row.key;
      field.value = row.value;
      field.placeholder = row.placeholder;
      field.spellcheck = false;
      label.append(field);
      const source = document.createElement('span');
      source.className = 'setting-source';
      source.textContent = sourceLabel(row.source);
      field.addEventListener('change', () => applyClaudeSetting(open, row, field.value));
      item.append(label, source);
      return item;
    }));
  }

  async function applyClaudeSetting(open, row, text) {
    const changes = settingChange(row, text);
    if (!changes) return;
    const got = await page.calls.run(`claude-settings:${open.agentId}`, 'gui_claude_config_apply',
      { projectId: open.projectId, agentId: open.agentId, changes });
    open.claudeNote = got.ok ? applyNote(got.value) : '';
    await loadClaudeSettings(open);
  }

  // The settings are read when their part is opened.
  function wireClaudeSettings() {
    $('claude-settings').addEventListener('toggle', () => {
      const open = page.open;
      if (open && $('claude-settings').open) loadClaudeSettings(open);
    });
  }

  return { drawClaudePart, drawClaudeSettings, wire: wireClaudeSettings };
}
