// The self-update's line under the engine's badge with its Check now and
// Restart to update, and the restart question the shell asks before it
// restarts (update.js and restart_gate.js decide what each shows).
import { inactive, setText, showText } from './dom.js';
import { $, page, redraw } from './page.js';
import { updateLine } from './update.js';

// The part calls no other part (app.js makes it: updatePart).
export function updatePart() {
  // Each button says so while its call is out; a press meanwhile does nothing.
  function drawUpdate() {
    const line = updateLine(page.update.status);
    const el = $('update-line');
    el.hidden = !line;
    if (!line) return;
    el.dataset.kind = line.kind;
    setText($('update-text'), line.text);
    const button = $('update-restart');
    const restarting = page.calls.isWaiting('update-restart');
    button.hidden = !line.restart;
    button.setAttribute('aria-disabled', restarting ? 'true' : 'false');
    setText(button, restarting ? 'Restarting…' : 'Restart to update');
    const check = $('update-check');
    const checking = page.calls.isWaiting('update-check');
    check.hidden = !line.check;
    check.setAttribute('aria-disabled', checking ? 'true' : 'false');
    setText(check, checking ? 'Checking…' : 'Check now');
    showText($('update-error'), page.calls.error('update-restart') || page.calls.error('update-check'));
  }

  async function loadUpdateState() {
    const token = page.update.ask();
    const got = await page.calls.run('update', 'shell_update_state', {});
    if (got.ok && page.update.answered(token, got.value)) redraw({ side: true });
  }

  // Check now: the status answered is shown unless an event came first.
  async function checkForUpdate() {
    if (inactive($('update-check'))) return;
    const token = page.update.ask();
    const got = await page.calls.run('update-check', 'shell_update_check', {});
    if (got.ok) page.update.answered(token, got.value);
    redraw({ side: true });
  }

  async function restartToUpdate() {
    if (inactive($('update-restart'))) return;
    await page.calls.run('update-restart', 'shell_update_restart', {});
  }

  // ---- the restart question ---------------------------------------------------------

  function showRestartQuestion(payload) {
    const question = page.restart.requested(payload);
    $('restart-title').textContent = question.title;
    $('restart-detail').textContent = question.detail;
    showText($('restart-error'), '');
    const dialog = $('restart-dialog');
    if (!dialog.open) dialog.showModal();
  }

  async function answerRestart(choice) {
    const question = page.restart.question;
    const args = page.restart.answer(choice);
    if (!args) return;
    const got = await page.calls.run('restart-reply', 'restart_gate_reply', args);
    if (got.ok) {
      $('restart-dialog').close();
    } else {
      // still held: the user may answer again
      page.restart.question = question;
      showText($('restart-error'), got.error);
    }
  }


  // Check now, Restart to update, and the restart question's answers.
  function wireUpdate() {
    $('update-restart').addEventListener('click', () => restartToUpdate());
    $('update-check').addEventListener('click', () => checkForUpdate());
    $('restart-wait').addEventListener('click', () => answerRestart('wait'));
    $('restart-quit').addEventListener('click', () => answerRestart('quit'));
    // Escape closes the dialog: the same as "Wait"
    $('restart-dialog').addEventListener('cancel', (e) => {
      e.preventDefault();
      answerRestart('wait');
    });
  }

  return { drawUpdate, loadUpdateState, showRestartQuestion, wire: wireUpdate };
}
