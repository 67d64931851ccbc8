// The restart question: the system asked the application to quit (a restart,
// shut-down or log-out) while agents were at work, and the restart gate holds
// the quit until the user answers. The payload of
// `agents://restart-requested` says what is at work; "Wait" keeps the
// application running (the system's request is cancelled), "Quit anyway" lets
// the quit go on. Nothing here touches the DOM.

export const restartEvent = 'agents://restart-requested';

// The dialog's texts for a payload ({busyAgent, backgroundProcess}).
export function restartQuestion(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const busy = p.busyAgent === true;
  const background = p.backgroundProcess === true;
  let detail;
  if (busy && background) detail = 'An agent is still working and a background process is running.';
  else if (background) detail = 'A background process of an agent is running.';
  else detail = 'An agent is still working.';
  return {
    title: 'Quit while agents are working?',
    detail: `${detail} Quitting now stops it.`,
    wait: 'Wait',
    quit: 'Quit anyway',
  };
}

// The arguments of restart_gate_reply for the choice ('wait' or 'quit').
export function restartReplyArgs(choice) {
  return { allow: choice === 'quit' };
}

// One question at a time: a second request while the dialog shows keeps it;
// the first answer ends it, a later click answers nothing.
export class RestartGate {
  constructor() {
    this.question = null;  // the texts shown, or null
  }

  requested(payload) {
    this.question = restartQuestion(payload);
    return this.question;
  }

  // The reply's arguments, or null when no question is open.
  answer(choice) {
    if (!this.question) return null;
    this.question = null;
    return restartReplyArgs(choice);
  }
}
