// The removal dialog of an agent or a project, drawn from removal.js's
// Removal and renderRemoval: it asks what the removal would lose, lets the
// person tick the files to keep, stops the processes using the folder when
// a removal was refused for them, and stays open with the refusal in words
// until the person closes it or the removal went through.
import { RebuiltPart, inactive } from './dom.js';
import {
  Removal, assessRemoval, confirmRemoval, neverOffer, removalKeys, renderRemoval, stopHolders,
} from './removal.js';

export class RemovalDialog {
  // `dialog` is the <dialog> element; `calls` the page's Calls;
  // `changed(removal, outcome)` is told when the dialog changed the
  // workspace: outcome "removed" or "kept" once the agent or project went,
  // null when a file is never offered again.
  constructor(dialog, calls, changed = () => {}) {
    this.dialog = dialog;
    this.calls = calls;
    this.changed = changed;
    this.removal = null;
    this.finish = null;   // resolves open()'s promise
    this.outcome = null;  // "removed" or "kept" once the removal went through
    this.part = new RebuiltPart(dialog);
    this.run = (key, name, args) => this.calls.run(key, name, args);
    dialog.addEventListener('click', (e) => this.clicked(e));
    dialog.addEventListener('change', (e) => this.ticked(e));
    // Escape closes it, unless the removal is out
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      this.close();
    });
  }

  // Shows the removal of `agent` (or of the whole project when null), or
  // with `move` ({from, to, send}, as Removal takes it) the agent's move:
  // answers "removed", "kept", "moved" or null (closed without either). A
  // move answers as it goes; the dialog stays open when it kept files.
  open(project, agent = null, move = null) {
    if (this.finish) this.finish(null);
    this.removal = new Removal(project, agent, move);
    this.outcome = null;
    this.part.forget();
    const done = new Promise((resolve) => {
      this.finish = resolve;
    });
    this.draw();
    this.dialog.showModal();
    this.dialog.querySelector('#removal-cancel')?.focus();
    this.step(() => assessRemoval(this.run, this.removal));
    return done;
  }

  // Redraws after every call's start and end (the page's Calls tell it).
  draw() {
    if (!this.removal) return;
    const tree = renderRemoval(this.removal, { waiting: (k) => this.calls.isWaiting(k) });
    if (!this.part.draw(tree)) return;
    this.dialog.dataset.lossy = this.removal.question().lossy ? 'true' : 'false';
  }

  async step(work) {
    const removal = this.removal;
    await work();
    if (removal === this.removal) this.draw();
  }

  close() {
    if (!this.removal || this.calls.isWaiting(removalKeys.confirm)) return;
    this.removal = null;
    if (this.dialog.open) this.dialog.close();
    const finish = this.finish;
    this.finish = null;
    if (finish) finish(this.outcome);
  }

  // A move that kept files: the agent goes on where it moved at once, while
  // the dialog stays to say where the files went.
  moved() {
    const finish = this.finish;
    this.finish = null;
    if (finish) finish('moved');
  }

  clicked(e) {
    const button = e.target.closest('button[data-action]');
    if (!button || inactive(button) || !this.removal) return;
    const removal = this.removal;
    switch (button.dataset.action) {
      case 'removal-close':
        this.close();
        break;
      case 'removal-confirm':
      case 'removal-apply':
      case 'removal-discard': {
        const choice = { 'removal-confirm': 'remove', 'removal-apply': 'apply', 'removal-discard': 'discard' }[button.dataset.action];
        this.step(async () => {
          const outcome = await confirmRemoval(this.run, removal, choice);
          if (outcome === 'refused') return;
          this.outcome = outcome;
          // a moved agent stays in the workspace: its part follows the move
          if (outcome !== 'moved') this.changed(removal, outcome);
          if (removal !== this.removal) return;
          // a plain removal or a move has nothing more to say
          if (outcome === 'removed' || (outcome === 'moved' && !removal.done)) this.close();
          else if (outcome === 'moved') this.moved();
        });
        break;
      }
      case 'removal-ignore':
        this.step(async () => {
          if (await neverOffer(this.run, removal, button.dataset.file)) this.changed(removal, null);
        });
        break;
      case 'removal-stop':
        this.step(async () => {
          await stopHolders(this.run, removal);
        });
        break;
      default:
        break;
    }
  }

  ticked(e) {
    const box = e.target;
    if (!this.removal || !box.dataset || box.type !== 'checkbox') return;
    if (box.dataset.action === 'removal-tick') this.removal.tick(box.dataset.key, box.checked);
    else if (box.dataset.action === 'removal-pick') {
      if (box.checked) this.removal.picked.add(box.dataset.key);
      else this.removal.picked.delete(box.dataset.key);
    } else return;
    this.draw();
  }
}
