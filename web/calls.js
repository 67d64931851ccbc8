// Command calls with their waiting and refusal state kept per place in the
// page (a key such as "send:<agent>"), so that every call shows it is waiting
// where the user acted and a refusal never leaves the waiting state behind.
import { commandName, errorText } from './payloads.js';

export class Calls {
  // `invoke(name, args)` answers a promise (the bridge's invoke); `changed()`
  // is told whenever a key starts or stops waiting or gets an error.
  constructor(invoke, changed = () => {}) {
    this.invoke = invoke;
    this.changed = changed;
    this.waiting = new Map();  // key -> number of calls still out
    this.errors = new Map();   // key -> the last refusal's text
  }

  isWaiting(key) {
    return (this.waiting.get(key) || 0) > 0;
  }

  error(key) {
    return this.errors.get(key) || null;
  }

  clearError(key) {
    if (this.errors.delete(key)) this.changed(key);
  }

  setError(key, text) {
    this.errors.set(key, text);
    this.changed(key);
  }

  // Calls `name` and answers {ok: true, value} or {ok: false, error}; never
  // throws. `headers` go with a raw body (an ArrayBuffer in `args`).
  async run(key, name, args, headers = null) {
    this.waiting.set(key, (this.waiting.get(key) || 0) + 1);
    this.errors.delete(key);
    this.changed(key);
    let outcome;
    try {
      const value = headers ? await this.invoke(commandName(name), args, headers) : await this.invoke(commandName(name), args);
      outcome = { ok: true, value };
    } catch (error) {
      outcome = { ok: false, error: errorText(error) };
    }
    const left = (this.waiting.get(key) || 1) - 1;
    if (left > 0) this.waiting.set(key, left);
    else this.waiting.delete(key);
    if (!outcome.ok) this.errors.set(key, outcome.error);
    this.changed(key);
    return outcome;
  }
}

// `fn` one call at a time: a call while one is out answers that one's
// promise instead of starting another (a poll behind a slow host).
export function singleFlight(fn) {
  let out = null;
  return () => {
    if (!out) out = Promise.resolve().then(fn).finally(() => { out = null; });
    return out;
  };
}
