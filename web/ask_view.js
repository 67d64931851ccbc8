// The ask dialog every part's question is shown in (maintenance.js's
// renderQuestion draws its body): a title, lines, a field to type into and a
// pick of choices when the question has them, and its confirm and Cancel.
import { build } from './dom.js';
import { renderQuestion } from './maintenance.js';
import { $, page } from './page.js';

// The dialog calls no other part (app.js makes it: askPart).
export function askPart() {
  // Shows `question` in the ask dialog: null when the user declines, else
  // {value}, the text typed into its field (when it has one), and with
  // `choices` (maintenance.js's renderChoices) {value, choice}, the value
  // picked in its select. A question asked while another is open declines
  // that one.
  function ask(question) {
    if (page.asking) page.asking.resolve(null);
    const dialog = $('ask-dialog');
    $('ask-title').textContent = question.title;
    $('ask-body').replaceChildren(build(renderQuestion(question)));
    const input = $('ask-input');
    const typed = typeof question.input === 'string';
    input.hidden = !typed;
    $('ask-label').hidden = !typed;
    $('ask-label').textContent = question.label || '';
    input.value = typed ? question.input : '';
    input.placeholder = question.placeholder || '';
    $('ask-confirm').textContent = question.confirm || 'OK';
    dialog.dataset.lossy = question.lossy ? 'true' : 'false';
    return new Promise((resolve) => {
      const asking = {
        resolve: (answer) => {
          if (page.asking !== asking) return;
          page.asking = null;
          if (dialog.open) dialog.close();
          resolve(answer);
        },
      };
      page.asking = asking;
      dialog.showModal();
      if (typed) {
        input.focus();
        input.select();
      } else {
        // what would lose work is confirmed on purpose, never by Enter alone
        $('ask-cancel').focus();
      }
    });
  }

  function wireAsk() {
    $('ask-form').addEventListener('submit', (e) => {
      e.preventDefault();
      if (!page.asking) return;
      const value = $('ask-input').value;
      const pick = $('ask-body').querySelector('#ask-choice');
      page.asking.resolve(pick ? { value, choice: pick.value } : { value });
    });
    $('ask-cancel').addEventListener('click', () => page.asking && page.asking.resolve(null));
    // Escape declines
    $('ask-dialog').addEventListener('cancel', (e) => {
      e.preventDefault();
      if (page.asking) page.asking.resolve(null);
    });
  }

  return { ask, wire: wireAsk };
}
