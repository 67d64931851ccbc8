/*
 * Holds two JavaScript texts that together let the interface's page call the application and hear
 * its events. The first gives the page a frozen `vantory` object with invoke and listen, and keeps
 * each sent call's promise in a map until an answer with its id arrives. The second passes those
 * requests to the native message handler and brings the replies back. The two share no variables,
 * only DOM events on the document, so event names and detail fields must be changed in both.
 * Answers may come in any order, since the id finds the promise.
 */
#include "app/platform/bridge_scripts.hpp"

namespace platform {

namespace {

// Everything the bridge calls is taken at document start, before any script
// of the page runs, so a page that replaces a global later does not reach it.
constexpr std::string_view kPageWorld = R"JS((() => {
  'use strict';
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const Custom = CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const entries = Object.entries;
  const freeze = Object.freeze;
  const isView = ArrayBuffer.isView;
  const AB = ArrayBuffer;
  const U8 = Uint8Array;
  const toBase64 = Uint8Array.prototype.toBase64;
  const fromBase64 = Uint8Array.fromBase64;
  const Str = String;
  const P = Promise;
  const report = console.error;
  let nextCall = 1;
  let nextHandler = 1;
  const pending = new Map();
  const listeners = new Map();

  addListener.call(doc, 'vantory:response', (e) => {
    const d = e.detail;
    if (!d || typeof d !== 'object') return;
    const p = pending.get(d.id);
    if (!p) return;
    pending.delete(d.id);
    try {
      if (d.kind === 'j') p.resolve(parse(d.value));
      else if (d.kind === 'b') p.resolve(fromBase64(d.value).buffer);
      else p.reject(Str(d.value));
    } catch (err) {
      p.reject(Str(err));
    }
  });

  addListener.call(doc, 'vantory:events', (e) => {
    const batch = e.detail;
    if (!batch || typeof batch.length !== 'number') return;
    for (let i = 0; i < batch.length; i++) {
      const event = batch[i][0];
      const fns = listeners.get(event);
      if (!fns) continue;
      const payload = batch[i][1];
      for (const fn of [...fns.values()]) {
        try { fn({event, payload}); } catch (err) { report(err); }
      }
    }
  });

  function invoke(cmd, args, headers) {
    return new P((resolve, reject) => {
      let body;
      let raw = false;
      let hdrs;
      try {
        if (args instanceof AB) {
          raw = true;
          body = toBase64.call(new U8(args));
        } else if (isView(args)) {
          raw = true;
          body = toBase64.call(new U8(args.buffer, args.byteOffset, args.byteLength));
        } else {
          body = stringify(args === undefined ? {} : args);
          if (body === undefined) body = 'null';
        }
        hdrs = stringify(headers ? entries(headers).map(([k, v]) => [Str(k), Str(v)]) : []);
      } catch (err) {
        reject(Str(err));
        return;
      }
      const id = nextCall++;
      pending.set(id, {resolve, reject});
      dispatch.call(doc, new Custom('vantory:request', {detail: {id, cmd: Str(cmd), body, raw, headers: hdrs}}));
    });
  }

  async function listen(event, fn) {
    const name = Str(event);
    if (typeof fn !== 'function') throw 'listen needs a function';
    const handler = nextHandler++;
    let fns = listeners.get(name);
    if (!fns) listeners.set(name, fns = new Map());
    fns.set(handler, fn);
    let eventId;
    try {
      eventId = await invoke('plugin:event|listen', {event: name, handler});
    } catch (err) {
      fns.delete(handler);
      throw err;
    }
    return async () => {
      if (!fns.delete(handler)) return;
      await invoke('plugin:event|unlisten', {event: name, eventId});
    };
  }

  Object.defineProperty(window, 'vantory', {
    value: freeze({invoke, listen}), writable: false, enumerable: false, configurable: false,
  });
})();
)JS";

// The first character of a reply tells its kind: "j" is JSON, "b" base64 bytes, and anything else,
// even an empty reply, rejects the call. So "j[1]" resolves to the array [1]. A post that throws
// is answered as an error too, or the page's promise would stay pending. The listener must be in
// place before the page's first invoke, because a DOM event nobody hears is lost. __vantoryDeliver
// takes an array of [event, payload] pairs.
constexpr std::string_view kBridge = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.vantory;
  const post = handler.postMessage.bind(handler);
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  const Str = String;
  const answer = (detail) => dispatch.call(doc, new Custom('vantory:response', {detail}));
  doc.addEventListener('vantory:request', (e) => {
    const d = e.detail;
    if (!d || typeof d !== 'object') return;
    const id = d.id;
    let sent;
    try {
      sent = post([Str(d.cmd), Str(d.body), Str(d.headers), d.raw === true]);
    } catch (err) {
      answer({id, kind: 'e', value: Str(err && err.message || err)});
      return;
    }
    sent.then(
      (v) => {
        const s = Str(v);
        answer({id, kind: s[0] === 'b' ? 'b' : (s[0] === 'j' ? 'j' : 'e'), value: s.slice(1)});
      },
      (err) => answer({id, kind: 'e', value: Str(err && err.message || err)}));
  });
  globalThis.__vantoryDeliver = (batch) => dispatch.call(doc, new Custom('vantory:events', {detail: batch}));
})();
)JS";

}  // namespace

// In this script, listen stores the function before it asks the application to subscribe, so an
// event that overtakes the answer still reaches it; a failed subscription takes it out again.
// Unlistening twice does nothing the second time.
std::string_view page_world_script() { return kPageWorld; }
// Both views point at string literals, so they stay valid for the life of the program.
std::string_view bridge_world_script() { return kBridge; }

}  // namespace platform
