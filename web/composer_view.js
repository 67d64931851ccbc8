// The open agent's composer: its text, Send and Stop, the images pasted and
// the files attached or dropped that go with the next message, and the lists
// of slash commands and of the files an "@" names. What a list matches and
// what a send carries is composer_tools.js's; the conversation's state is
// conversation.js's.
import {
  mentionLabel, mentionPick, mentionQuery, newUploadId, slashKey, slashLabel, slashMatches, slashMove, slashPick,
  slashQuery, takeDroppedFiles, unreadyAttachment, uploadHeaders, uploadRefusal, uploadedPath, withAttachments,
} from './composer_tools.js';
import {
  addSend, composerState, countedTexts, sendFailed, sendRoute, stopEnded, stopRequested, userTexts,
} from './conversation.js';
import { PatchedPart, showText } from './dom.js';
import { composerKey } from './keys.js';
import { $, page, redraw } from './page.js';
import { commandName, pastableImageTypes, sendArgs } from './payloads.js';
import { h, keyed } from './render.js';
import { findAgent } from './workspace.js';

// The parts this one calls, by name (uiState): app.js makes the part with
// them (composerPart).
export function composerPart(uses) {
  function drawComposer() {
    const open = page.open;
    const input = $('composer-input');
    const send = $('send');
    const stop = $('stop');
    const state = $('composer-state');
    drawPastedImages(open);
    drawAttachedFiles(open);
    drawSlashList(open);
    drawMentionList(open);
    $('attach').disabled = !open;
    if (!open) {
      input.disabled = true;
      send.disabled = true;
      stop.disabled = true;
      showText(state, '');
      return;
    }
    const id = open.agentId;
    const word = page.statuses.get(id) || 'idle';
    const { locked: sending, canStop, text } = composerState(open.conv, word, page.calls.isWaiting(`send:${id}`));
    // While the engine is away, and until the open's start has answered (again,
    // once the engine came back), the agent may have no process to take a
    // message: the composer keeps its text and opens when the start is done.
    const starting = page.engineLost || open.starting;
    const locked = sending || starting;
    // While an interrupt is out Stop stays enabled (and does nothing), so the
    // focus is not lost from it.
    stop.disabled = !canStop;
    if (locked && document.activeElement === input) {
      // The focus stays in the conversation, where Escape still stops the turn.
      if (!stop.disabled) stop.focus();
      else $('conversation-scroll').focus();
    }
    input.disabled = locked;
    send.disabled = locked;
    const error = page.calls.error(`send:${id}`) || page.calls.error(`interrupt:${id}`) || page.calls.error(`link:${id}`) ||
      page.calls.error(`upload:${id}`);
    const opening = page.calls.isWaiting(`link:${id}`) ? 'Opening the link…' : '';
    showText(state, error || text || opening);
    state.classList.toggle('error', Boolean(error));
    if (!locked && open.focusComposer) {
      open.focusComposer = false;
      // A field the person went on to while the composer was closed (the
      // browser's address, a search) keeps the focus.
      const at = document.activeElement;
      if (!at || at === input || !at.matches('input, textarea, select, [contenteditable="true"]')) input.focus();
    }
  }

  // ---- pasted images ----------------------------------------------------------

  // The images pasted into the open agent's composer, as chips with their
  // thumbnail and a button that takes the image off again. Patched, not
  // rebuilt: a draw while a reply streams keeps the button a press is on, and
  // a thumbnail's address is set once.
  function drawPastedImages(open) {
    const images = open?.images ?? [];
    $('composer-images').hidden = images.length === 0;
    composerParts.images.draw(images.map((image, i) => {
      image.id ??= ++pastedImages;
      image.address ??= `data:${image.mediaType};base64,${image.data}`;
      return keyed(image.id, h('li', { class: 'image-chip' },
        h('img', { src: image.address, alt: `Pasted image ${i + 1}` }),
        h('button', { type: 'button', 'data-action': 'remove-image', 'data-image': image.id,
          'aria-label': `Remove pasted image ${i + 1}` }, '×')));
    }));
  }

  let pastedImages = 0;   // the ids given to pasted images, which key their chips
  let attachedChips = 0;  // the same for attached files

  // The composer's chips and lists (PatchedPart each), once the page is wired.
  const composerParts = { images: null, files: null, slash: null, mention: null };

  // The desktop clipboard's image as PNG ({ mediaType, data: base64 }), or null
  // when it holds none: read by the shell (the page's paste event carries no
  // image on every desktop), encoded by a canvas.
  async function clipboardImage() {
    let read;
    try {
      read = await page.bridge.invoke(commandName('clipboard_read_image'), {});
    } catch {
      return null;
    }
    try {
      const rgba = await page.bridge.invoke(commandName('image_rgba'), { rid: read.rid });
      const canvas = document.createElement('canvas');
      canvas.width = read.width;
      canvas.height = read.height;
      const pixels = new ImageData(new Uint8ClampedArray(rgba), read.width, read.height);
      canvas.getContext('2d').putImageData(pixels, 0, 0);
      const url = canvas.toDataURL('image/png');
      return { mediaType: 'image/png', data: url.slice(url.indexOf(',') + 1) };
    } catch {
      return null;
    } finally {
      page.bridge.invoke(commandName('resource_close'), { rid: read.rid }).catch(() => {});
    }
  }

  function addPastedImage(open, image) {
    open.images = [...(open.images ?? []), image];
    if (page.open === open) redraw({ composer: true });
  }

  // An image pasted into the composer waits as a chip until the message goes.
  function pasteImages(e) {
    const open = page.open;
    if (!open) return;
    const items = [...(e.clipboardData?.items ?? [])];
    const files = items.filter((i) => i.kind === 'file' && pastableImageTypes.includes(i.type)).map((i) => i.getAsFile());
    if (files.length === 0) {
      // no text either: the clipboard may hold an image the event does not carry
      if (items.some((i) => i.kind === 'string')) return;
      e.preventDefault();
      clipboardImage().then((image) => { if (image) addPastedImage(open, image); });
      return;
    }
    e.preventDefault();
    for (const file of files.filter(Boolean)) {
      const reader = new FileReader();
      reader.addEventListener('load', () => {
        const url = String(reader.result);
        const comma = url.indexOf(',');
        if (comma >= 0) addPastedImage(open, { mediaType: file.type, data: url.slice(comma + 1) });
      });
      reader.readAsDataURL(file);
    }
  }

  // ---- slash commands ---------------------------------------------------------

  // The agent's slash commands, asked for once an open when "/" is first typed.
  async function loadSlashCommands(open) {
    if (open.commands !== undefined) return;
    open.commands = null;
    const got = await page.calls.run(`commands:${open.agentId}`, 'gui_local_commands',
      { projectId: open.projectId, agentId: open.agentId });
    open.commands = got.ok && Array.isArray(got.value) ? got.value : [];
    if (page.open === open) redraw({ composer: true });
  }

  // The commands the typed "/name" matches, none once the list was closed for this text.
  function slashShown(open) {
    if (!open || !Array.isArray(open.commands)) return [];
    const input = $('composer-input');
    if (input.disabled || open.slashClosedFor === input.value) return [];
    return slashMatches(open.commands, slashQuery(input.value));
  }

  // Draws `shown` as the options of `part`'s list, hidden when there are
  // none. The one at `index` (moved within the list and handed to `keep`) is
  // selected; `fill` gives an item's row its attributes and text. A press on a
  // row picks its item (wirePickList), the focus staying in the input.
  function drawPickList(part, shown, { index, keep, fill }) {
    part.container.hidden = shown.length === 0;
    if (shown.length === 0) {
      part.draw(null);
      return;
    }
    const selected = slashMove(index ?? 0, null, shown.length);
    keep(selected);
    part.draw(shown.map((item, i) => {
      const { attrs, text } = fill(item);
      return h('li', { role: 'option', 'aria-selected': i === selected ? 'true' : 'false', 'data-index': i, ...attrs }, text);
    }));
  }

  // A press on a row of `list` picks the item that row shows among `shown()`.
  function wirePickList(list, shown, pick) {
    list.addEventListener('mousedown', (e) => {
      const row = e.target.closest('li[data-index]');
      if (!row || !list.contains(row)) return;
      e.preventDefault();  // the focus stays in the input
      const item = shown()[Number(row.dataset.index)];
      if (item !== undefined) pick(item);
    });
  }

  function drawSlashList(open) {
    drawPickList(composerParts.slash, slashShown(open), {
      index: open?.slashIndex,
      keep: (i) => { open.slashIndex = i; },
      fill: (command) => ({ attrs: { 'data-name': command.name }, text: slashLabel(command) }),
    });
  }

  function pickSlash(open, name) {
    const input = $('composer-input');
    input.value = slashPick(name);
    open.slashClosedFor = input.value;
    open.slashIndex = 0;
    input.focus();
    input.setSelectionRange(input.value.length, input.value.length);
    redraw({ composer: true });
  }

  // A key in the input while the list shows: true when the list took it.
  function slashKeyDown(e) {
    const open = page.open;
    const shown = slashShown(open);
    if (shown.length === 0) return false;
    const action = slashKey(e);
    if (!action) return false;
    e.preventDefault();
    if (action === 'pick') {
      pickSlash(open, shown[slashMove(open.slashIndex ?? 0, null, shown.length)].name);
    } else if (action === 'close') {
      open.slashClosedFor = $('composer-input').value;
      redraw({ composer: true });
    } else {
      open.slashIndex = slashMove(open.slashIndex ?? 0, action, shown.length);
      redraw({ composer: true });
    }
    return true;
  }

  function composerTyped() {
    const open = page.open;
    if (!open) return;
    if (slashQuery($('composer-input').value) !== null) loadSlashCommands(open);
    loadMentions(open);
    redraw({ composer: true });
  }

  // ---- files named with "@" ---------------------------------------------------

  function typedMention() {
    const input = $('composer-input');
    return input.disabled ? null : mentionQuery(input.value, input.selectionStart);
  }

  // The agent's files matching the "@" word being typed; a later answer for an
  // older word is dropped.
  async function loadMentions(open) {
    const query = typedMention();
    if (query === null) {
      open.mention = null;
      return;
    }
    if (open.mention && open.mention.query === query) return;
    open.mention = { query, files: open.mention?.files ?? [], index: 0 };
    const got = await page.calls.run(`files:${open.agentId}`, 'gui_list_files',
      { projectId: open.projectId, agentId: open.agentId, query, limit: 20 });
    if (!open.mention || open.mention.query !== query) return;
    open.mention.files = got.ok && Array.isArray(got.value) ? got.value : [];
    if (page.open === open) redraw({ composer: true });
  }

  function mentionShown(open) {
    if (!open || !open.mention || typedMention() !== open.mention.query) return [];
    return open.mention.files;
  }

  function drawMentionList(open) {
    drawPickList(composerParts.mention, mentionShown(open), {
      index: open?.mention?.index,
      keep: (i) => { open.mention.index = i; },
      fill: (entry) => ({ attrs: { 'data-path': entry.path }, text: mentionLabel(entry) }),
    });
  }

  function pickMention(open, entry) {
    const input = $('composer-input');
    const picked = mentionPick(input.value, input.selectionStart, mentionLabel(entry));
    input.value = picked.text;
    open.mention = null;
    input.focus();
    input.setSelectionRange(picked.caret, picked.caret);
    redraw({ composer: true });
  }

  function mentionKeyDown(e) {
    const open = page.open;
    const shown = mentionShown(open);
    if (shown.length === 0) return false;
    const action = slashKey(e);
    if (!action) return false;
    e.preventDefault();
    if (action === 'pick') pickMention(open, shown[slashMove(open.mention.index ?? 0, null, shown.length)]);
    else if (action === 'close') open.mention.files = [];
    else open.mention.index = slashMove(open.mention.index ?? 0, action, shown.length);
    redraw({ composer: true });
    return true;
  }

  // ---- attached files ---------------------------------------------------------

  // The files attached to the open agent's next message, as chips with their
  // state and a button that takes the file off again (patched, as the images).
  function drawAttachedFiles(open) {
    const files = open?.files ?? [];
    $('composer-files').hidden = files.length === 0;
    composerParts.files.draw(files.map((file) => keyed(file.chip ??= ++attachedChips, h('li', {
      class: 'file-chip', 'data-upload': file.uploadId || null, 'data-state': file.path ? 'stored' : file.state,
    },
    h('span', {}, file.path ? file.name : `${file.name} (uploading…)`),
    h('button', { type: 'button', 'data-action': 'remove-file', 'data-chip': file.chip,
      'aria-label': `Remove ${file.name}` }, '×')))));
  }

  // The chips' × buttons: the image or file the chip shows taken off.
  function wireChips() {
    composerParts.images = new PatchedPart($('composer-images'), $('composer-input'));
    composerParts.files = new PatchedPart($('composer-files'), $('composer-input'));
    composerParts.slash = new PatchedPart($('slash-list'));
    composerParts.mention = new PatchedPart($('mention-list'));
    // a chip's × takes its entry off the open agent's list, by the id it carries
    const removes = (list, action, take) => $(list).addEventListener('click', (e) => {
      const button = e.target.closest(`button[data-action="${action}"]`);
      const open = page.open;
      if (!button || !open) return;
      take(open, button.dataset);
      redraw({ composer: true });
    });
    removes('composer-images', 'remove-image', (open, data) => {
      open.images = (open.images ?? []).filter((image) => String(image.id) !== data.image);
    });
    removes('composer-files', 'remove-file', (open, data) => {
      open.files = (open.files ?? []).filter((f) => String(f.chip) !== data.chip);
    });
    wirePickList($('slash-list'), () => slashShown(page.open), (command) => pickSlash(page.open, command.name));
    wirePickList($('mention-list'), () => mentionShown(page.open), (entry) => pickMention(page.open, entry));
  }

  // Sends one chosen file to the agent's engine; it is named in the message
  // once the engine has stored it.
  async function attachFile(open, file) {
    const entry = { name: file.name, uploadId: newUploadId(), state: 'uploading', path: null };
    const key = `upload:${open.agentId}`;
    page.calls.clearError(key);
    open.files = [...(open.files ?? []), entry];
    redraw({ composer: true });
    let bytes;
    try {
      bytes = await file.arrayBuffer();
    } catch (err) {
      open.files = open.files.filter((f) => f !== entry);
      page.calls.setError(key, `${file.name}: ${err}`);
      return;
    }
    const got = await page.calls.run(key, 'gui_upload', bytes, uploadHeaders(open.agentId, file.name, entry.uploadId));
    if (!got.ok) {
      open.files = (open.files ?? []).filter((f) => f !== entry);
    } else if (entry.state === 'uploading') {
      entry.state = 'sent';
    }
    if (page.open === open) redraw({ composer: true });
  }

  // Files dropped on the open agent's conversation go with its next message.
  function dropFiles(payload) {
    const open = page.open;
    const at = payload && payload.position;
    if (!open || !at || !document.elementFromPoint(at.x, at.y)?.closest('#conversation')) return;
    const found = findAgent(page.projects, open.agentId);
    const changed = () => {
      open.files = (open.files ?? []).filter((f) => !f.gone);
      if (page.open === open) redraw({ composer: true });
    };
    page.calls.clearError(`upload:${open.agentId}`);
    takeDroppedFiles(open, payload, {
      run: (key, name, args) => page.calls.run(key, name, args),
      remote: Boolean(found && found.agent.hostId),
      addFile: (entry) => {
        open.files = [...(open.files ?? []), entry];
        changed();
      },
      fail: (text) => page.calls.setError(`upload:${open.agentId}`, text),
      changed,
    });
  }

  // A draft kept from a send whose outcome was never stored, once the history
  // is read: shown again unless the history proves it went (and a draft's
  // count taken again against this history).
  function settleHeldDraft(open) {
    const input = $('composer-input');
    const text = uses.uiState.settleHeld(open.agentId, userTexts(open.conv), input.value, open.conv.wholeHistory);
    if (input.value !== text) input.value = text;
  }

  // An agent's frame that settles one of its uploads: true when one changed.
  function settleUpload(open, frame) {
    for (const entry of open.files ?? []) {
      const path = uploadedPath(frame, entry.uploadId);
      if (path) {
        entry.path = path;
        entry.state = 'stored';
        return true;
      }
      const refused = uploadRefusal(frame, entry.uploadId);
      if (refused) {
        open.files = open.files.filter((f) => f !== entry);
        page.calls.setError(`upload:${open.agentId}`, `${entry.name}: ${refused}`);
        return true;
      }
    }
    return false;
  }

  // ---- sending and stopping ---------------------------------------------------

  async function sendMessage() {
    const open = page.open;
    if (!open) return;
    const input = $('composer-input');
    if (input.disabled) return;
    const files = open.files ?? [];
    // a dropped file still being read or converted: the message and its text wait
    const unready = unreadyAttachment(files);
    if (unready) {
      page.calls.setError(`send:${open.agentId}`, `Not sent yet: ${unready.name} is still being prepared. Send again once it is attached.`);
      return;
    }
    const messageId = uses.uiState.messageIdFor(open.agentId);
    const images = open.images ?? [];
    const text = withAttachments(input.value, files);
    const args = sendArgs(open.agentId, text, messageId, images);
    if (!args) return;
    open.images = [];
    open.files = [];
    open.slashClosedFor = null;
    const key = `send:${open.agentId}`;
    page.calls.clearError(`link:${open.agentId}`);
    page.calls.clearError(`upload:${open.agentId}`);
    const typed = input.value;
    const shown = countedTexts(open.conv);
    addSend(open.conv, text, messageId, sendRoute(open.conv, page.statuses.get(open.agentId) || 'idle'));
    input.value = '';
    const sending = page.calls.run(key, 'gui_send', args);
    // stored tied to its message while it goes, not waited for and asked
    // after it: the draft's write is no part of the message's way to the agent
    uses.uiState.sent(open.agentId, typed, messageId, shown);
    page.stickToEnd = true;
    open.focusComposer = true;
    redraw({ conversation: true, composer: true });
    const got = await sending;
    if (got.ok) uses.uiState.delivered(open.agentId);
    else {
      sendFailed(open.conv, messageId, got.error);
      if (page.open === open && input.value === '') {
        input.value = typed;
        uses.uiState.typed(open.agentId, typed);
      }
      if ((open.images ?? []).length === 0) open.images = images;
      if ((open.files ?? []).length === 0) open.files = files;
    }
    redraw({ conversation: true, composer: true });
  }

  // How long a stopped turn's end is waited for before the composer opens anyway.
  const stopEndWaitMs = 15000;

  async function interrupt() {
    const open = page.open;
    if (!open) return;
    const key = `interrupt:${open.agentId}`;
    if (page.calls.isWaiting(key)) return;
    page.calls.clearError(`send:${open.agentId}`);
    open.focusComposer = true;
    // Before the call: its "idle" may come before its answer.
    const stopping = stopRequested(open.conv, page.statuses.get(open.agentId) || 'idle');
    const got = await page.calls.run(key, 'gui_interrupt', { agentId: open.agentId });
    if (!got.ok) stopEnded(open.conv);
    else if (stopping) {
      // A turn whose end is never told leaves the composer locked no longer.
      const mark = (open.stops = (open.stops || 0) + 1);
      setTimeout(() => {
        if (page.open === open && open.stops === mark && stopEnded(open.conv)) redraw({ composer: true });
      }, stopEndWaitMs);
    }
    redraw({ composer: true });
  }

  // Send and Stop, Enter and Escape, a paste, what is typed (kept as the
  // agent's draft) and a file chosen to attach.
  function wireComposer() {
    wireChips();
    $('composer').addEventListener('submit', (e) => {
      e.preventDefault();
      sendMessage();
    });
    $('stop').addEventListener('click', () => interrupt());
    $('composer-input').addEventListener('paste', pasteImages);
    $('composer-input').addEventListener('input', composerTyped);
    $('composer-input').addEventListener('input', () => {
      if (page.open) uses.uiState.typed(page.open.agentId, $('composer-input').value);
    });
    $('attach').addEventListener('click', () => $('attach-file').click());
    $('attach-file').addEventListener('change', (e) => {
      const open = page.open;
      const chosen = [...(e.target.files ?? [])];
      e.target.value = '';
      if (open) for (const file of chosen) attachFile(open, file);
    });
    $('composer-input').addEventListener('keydown', (e) => {
      if (mentionKeyDown(e)) return;
      if (slashKeyDown(e)) return;
      const action = composerKey(e);
      if (action === 'send') {
        e.preventDefault();
        sendMessage();
      } else if (action === 'interrupt') {
        e.preventDefault();
        interrupt();
      }
    });
    // Escape stops the turn wherever the focus is in the conversation, also
    // while the input is locked for it.
    document.addEventListener('keydown', (e) => {
      if (e.defaultPrevented || e.key !== 'Escape' || !page.open) return;
      const inside = $('conversation').contains(document.activeElement) || document.activeElement === document.body;
      if (!inside) return;
      e.preventDefault();
      interrupt();
    });
  }

  // The open agent clicked again: the composer takes the focus.
  function focus() {
    $('composer-input').focus();
  }

  // Another agent opened: what was typed into the composer until the switch
  // (the old agent closed, its composer not yet locked) stays the draft of
  // the agent it was typed for, and the composer shows `agentId`'s.
  function switchTo(agentId) {
    const input = $('composer-input');
    input.value = uses.uiState.switchComposer(agentId, input.value);
  }

  // `text` put into `agentId`'s composer after what was typed there already.
  function addText(agentId, text) {
    const input = $('composer-input');
    input.value = input.value.trim() === '' ? text : `${input.value}\n\n${text}`;
    uses.uiState.typed(agentId, input.value);
  }

  return {
    drawComposer, clipboardImage, dropFiles, settleHeldDraft, settleUpload, focus, switchTo, addText,
    wire: wireComposer,
  };
}
