/*
 * Builds, as text, the JavaScript that runs in a view's documents and the wrapper that evaluates
 * one script there. page_init_script joins the constant pieces below with the page agent into two
 * functions parted by kPageWorldPart: the first holds the messaging to the host, the chords, the
 * full-screen flag and, on request, the tracer; the second holds the JSON writer and the agent's
 * page part. page_world_call wraps a script in one expression around the same writer and is given
 * the same answer budget. The pieces find each other's names (send, addEv, match, editable)
 * through the function they are pasted into, so their order in the text matters.
 */
#include "agents-plugin/agent_browser/browser/page_script.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace browser {

namespace {

// Puts the text between quotes and escapes nothing, so it fits only text without a quote, a
// backslash or a line end, such as the hexadecimal tokens and constants page_init_script gives it.
// Other text goes through js_literal: here a"b would end the literal after the a.
std::string js_string(std::string_view s) { return fmt::format("\"{}\"", s); }

// The world's own handles, taken before anything else runs: the message
// handler exists only in this world, and `vantoryView` (on the top frame's
// window of this world) is the view the host says the document is in.
constexpr std::string_view kHead = R"JS(
  var W = window;
  var enc = encodeURIComponent;
  var NQ = "nonce=" + enc(NONCE);
  var now = Date.now;
  var post = null;
  try {
    var handler = W.webkit.messageHandlers[CHANNEL];
    post = handler.postMessage.bind(handler);
  } catch (e) {}
  var addEv = W.addEventListener.bind(W);
  var isTop = false;
  try { isTop = W.top === W; } catch (e) {}
  var VIEW = "";
  if (isTop) {
    // the host may have told the document its view before this script ran
    // (at the load's commit, before the document had an element)
    try {
      var told = W.vantoryView;
      if (typeof told === "string") VIEW = told;
    } catch (e) {}
    try {
      Object.defineProperty(W, "vantoryView", {
        get: function () { return VIEW; },
        set: function (v) { if (typeof v === "string") VIEW = v; }
      });
    } catch (e) {}
  }
  // a frame's view is its top's, where the world can reach it (the same
  // origin); elsewhere the host takes the one view of the page's scripts
  function viewOf() {
    if (isTop) return VIEW;
    try {
      var v = W.top.vantoryView;
      return typeof v === "string" ? v : "";
    } catch (e) {
      return "";
    }
  }
  function send(url, fields) {
    if (!post) return;
    try { post({view: viewOf(), url: url + "?" + (fields ? fields + "&" : "") + NQ}); } catch (e) {}
  }
)JS";

// The chord table, its matcher and the editable test, shared with the shield.
constexpr std::string_view kMatcher = R"JS(
  var CHORDS = [
    ["Escape", "none", false, false, "Escape"],
    ["Tab", "ctrl", "either", false, "Tab"],
    ["KeyP", "cmd", false, false, "p"],
    ["KeyP", "cmd", true, false, "P"],
    ["KeyJ", "cmd", false, false, "j"],
    ["KeyK", "cmd", false, false, "k"],
    ["KeyB", "cmd", true, false, "B"],
    ["KeyT", "cmd", true, false, "T"],
    ["KeyT", "cmd", false, true, "t"],
    ["Digit0", "cmd", false, false, "0"],
    ["ArrowUp", "cmd", false, false, "ArrowUp"],
    ["ArrowDown", "cmd", false, false, "ArrowDown"]
  ];
  function modOk(mod, e) {
    if (mod === "none") return !e.ctrlKey && !e.metaKey;
    if (mod === "ctrl") return e.ctrlKey && !e.metaKey;
    if (platform === "mac") return e.metaKey && !e.ctrlKey;
    return e.ctrlKey && !e.metaKey;
  }
  function match(e) {
    for (var i = 0; i < CHORDS.length; i++) {
      var c = CHORDS[i];
      if (c[0] !== e.code) continue;
      if (!modOk(c[1], e)) continue;
      if (c[2] !== "either" && c[2] !== e.shiftKey) continue;
      if (c[3] !== e.altKey) continue;
      return c;
    }
    return null;
  }
  var NOT_TEXT = ["button", "submit", "reset", "checkbox", "radio", "range", "color", "file", "image", "hidden"];
  function editable(t) {
    if (!t || !(t instanceof HTMLElement)) return false;
    if (t.isContentEditable) return true;
    var tag = t.tagName;
    if (tag === "TEXTAREA" || tag === "SELECT") return true;
    if (tag === "INPUT") return NOT_TEXT.indexOf(String(t.type || "").toLowerCase()) < 0;
    return false;
  }
)JS";

// Takes MARKER_BASE, TOK, FS and platform from the declarations page_init_script writes in front.
// The key listeners sit on the window in the capture phase, so they run before the event gets down
// to the page's elements. stopPropagation keeps a forwarded key from those elements but not from
// other listeners on the window, so the same press still reaches gesture. The gesture interval
// counts from the last one sent, not the last one seen: of presses at 0, 200 and 260 ms, the first
// and third are sent.
constexpr std::string_view kTail = R"JS(
  var MARKER = MARKER_BASE + "/__browser_key";
  var PAINT_MARKER = MARKER_BASE + "/__browser_paint";
  var GESTURE_MARKER = MARKER_BASE + "/__browser_gesture";
  var TRACE = MARKER_BASE + "/__browser_trace";

  // The pane's full screen. The host sets it through FS (kFullscreenSetter
  // and the token), a function on this world's window, which the page's
  // world cannot see: no event or message of the page's sets it. A frame
  // takes its parent's flag from there where this world reaches the parent
  // (the same origin), and the parent hands each change down the same way;
  // only a frame of another origin, which this world cannot call, is told
  // by message, and takes it from its parent only.
  var fs = false;
  function reached(w) {
    try {
      var f = w[FS];
      return typeof f === "function" ? f : null;
    } catch (e) {
      return null;
    }
  }
  var upper = isTop ? null : reached(W.parent);
  function relay() {
    for (var i = 0; i < W.frames.length; i++) {
      var f = reached(W.frames[i]);
      if (f) {
        try { f(fs); } catch (e) {}
      } else {
        try { W.frames[i].postMessage({t: TOK, v: fs}, "*"); } catch (e) {}
      }
    }
  }
  try {
    Object.defineProperty(W, FS, {value: function (v) {
      if (v === true || v === false) {
        fs = v;
        relay();
      }
      return fs;
    }});
  } catch (e) {}
  if (upper) {
    try { fs = upper() === true; } catch (e) {}
  }
  addEv("message", function (e) {
    var d = e.data;
    if (!d || typeof d !== "object" || d.t !== TOK) return;
    if (d.v === "?") {
      try { e.source.postMessage({t: TOK, v: fs}, "*"); } catch (x) {}
      return;
    }
    if (isTop || upper || e.source !== W.parent) return;
    fs = d.v === true;
    relay();
  });
  if (!isTop && !upper) { try { W.parent.postMessage({t: TOK, v: "?"}, "*"); } catch (e) {} }

  var ctrlPending = false;
  addEv("keydown", function (e) {
    if (!e.isTrusted) return;
    var c = match(e);
    if (!c) return;
    // off the Mac the command chords are Ctrl chords the page's own
    // applications use (Ctrl+K, Ctrl+P, Ctrl+Tab): they stay with the page
    if (platform !== "mac" && c[0] !== "Escape") return;
    var ed = editable(e.target);
    if (c[0] === "Escape" && (ed || !fs)) return;
    e.preventDefault();
    e.stopPropagation();
    send(MARKER, "key=" + enc(c[4]) + "&code=" + enc(c[0]) + "&ctrl=" + (c[1] === "ctrl" ? "1" : "0") +
      "&meta=" + (c[1] === "cmd" ? "1" : "0") + "&shift=" + (e.shiftKey ? "1" : "0") +
      "&alt=" + (e.altKey ? "1" : "0") + "&editable=" + (ed ? "1" : "0"));
    if (c[1] === "ctrl") ctrlPending = true;
  }, true);
  addEv("keyup", function (e) {
    if (!e.isTrusted || !ctrlPending) return;
    if (e.key !== "Control" && e.ctrlKey) return;
    ctrlPending = false;
    send(MARKER, "key=Control&code=ControlLeft&ctrl=0&meta=0&shift=0&alt=0&editable=0&released=1");
  }, true);

  var paintFired = false;
  function paint() { if (paintFired) return; paintFired = true; send(PAINT_MARKER, ""); }
  if (isTop) {
    // the document's own load, not one the page dispatches
    if (document.readyState === "complete") paint(); else addEv("load", function (e) { if (e.isTrusted) paint(); });
  }

  // each press a gesture of its own (one press opens one window), the two of
  // a double click one; keys, which repeat, one in 2 s
  var gestureAt = 0;
  function gesture(e) {
    if (!e.isTrusted) return;
    var at = now();
    if (gestureAt !== 0 && at - gestureAt < (e.type === "pointerdown" ? 250 : 2000)) return;
    gestureAt = at;
    send(GESTURE_MARKER, "");
  }
  addEv("pointerdown", gesture, {capture: true, passive: true});
  addEv("keydown", gesture, true);

  PAGE_AGENT
)JS";

// The JSON text of a value within a budget, as JSON.stringify writes it:
// `keysOf` lists an object's keys (the page's world part passes the
// Object.keys it took at install: own enumerable keys, so an element is
// {}); without it they are those for…in walks, which for an object without
// a prototype (the evaluator's answers, page_world_call's usual value) are
// its own, whatever the page did to Object.keys. toJSON is called with its
// key, what JSON.stringify leaves undefined gives the empty text, and a
// cycle or a BigInt throws JSON's own error text. Otherwise it is written
// with the language's own operators (and Array.isArray and Reflect.apply,
// taken where this text runs: at install in the page's world part, at the
// call in page_world_call): of the page it runs no more than the value's
// getters, toJSON and a proxy's traps, so what the page did to its
// built-ins later changes no length and no end. `written` charges each
// unit written (the text is then at most the budget, with its closing
// brackets); otherwise a text is charged its own units, a key its units,
// and each other leaf and each item or member one more, as the page
// agent's answers are. A pair of surrogates is never split.
constexpr std::string_view kWriterHead = R"JS(
  var vantoryIsList = Array.isArray;
  var vantoryApply = Reflect.apply;
  function vantoryJson(v, budget, written, keysOf) {
    var left = budget, cut = false, depth = 0, out = "";
    var ESC = {__proto__: null, "\"": "\\\"", "\\": "\\\\"JS_CONTROLS};
    // the objects being written, outermost first (no prototype: storing
    // into it runs no setter of the page's)
    var open = {__proto__: null};
    function put(t) {
      var cost = written ? t.length : 1;
      if (cost > left) { cut = true; return false; }
      left -= cost;
      out += t;
      return true;
    }
    function text(s) {
      if (written) {
        if (left < 2) { cut = true; return false; }
        left -= 2;
      }
      var n = s.length, piece = "\"";
      for (var i = 0; i < n; i++) {
        var c = s[i];
        var e = ESC[c];
        if (e === undefined) e = c;
        var pair = c >= "\uD800" && c < "\uDC00" && i + 1 < n;
        var cost = (written ? e.length : 1) + (pair ? 1 : 0);
        if (cost > left) { cut = true; break; }
        left -= cost;
        piece += e;
        if (pair) { i++; piece += s[i]; }
      }
      out += piece + "\"";
      return !cut;
    }
    function prepared(x, key) {
      var t = typeof x;
      if ((t === "object" && x !== null) || t === "function" || t === "bigint") {
        var f = x.toJSON;
        if (typeof f === "function") x = vantoryApply(f, x, [key]);
      }
      return x;
    }
    function skipped(x) { return x === undefined || typeof x === "function" || typeof x === "symbol"; }
    function isList(x) {
      try { return vantoryIsList(x); } catch (e) { return false; }
    }
    function value(x, top) {
      var t = typeof x;
      if (t === "string") return text(x);
      if (x === null) return put("null");
      if (t === "boolean") return put(x ? "true" : "false");
      if (t === "number") return put(x === x && x !== Infinity && x !== -Infinity ? "" + x : "null");
      if (t === "bigint") throw "JSON.stringify cannot serialize BigInt.";
      if (t !== "object") return put("null");
      for (var o = 0; o < depth; o++) {
        if (open[o] === x) throw "JSON.stringify cannot serialize cyclic structures.";
      }
      if (depth >= 64) { cut = true; return false; }
      open[depth] = x;
      depth++;
      var first = true;
      if (isList(x)) {
        out += "[";
        var n = x.length;
        for (var i = 0; i < n && !cut; i++) {
          if (!(written ? first || put(",") : put(""))) break;
          if (!written && !first) out += ",";
          first = false;
          var item = prepared(x[i], "" + i);
          if (!value(skipped(item) ? null : item, false)) break;
        }
        out += "]";
      } else {
        out += "{";
        // false once the walk is to end
        var member = function (k) {
          if (typeof k !== "string") { cut = true; return false; }
          var m = prepared(x[k], k);
          if (skipped(m)) return true;
          if (!(written ? first || put(",") : put(""))) return false;
          if (!written && !first) out += ",";
          first = false;
          if (!text(k)) return false;
          out += ":";
          return value(m, false);
        };
        if (keysOf) {
          var keys = keysOf(x), count = keys.length;
          for (var j = 0; j < count && !cut; j++) {
            if (!member(keys[j])) break;
          }
        } else {
          for (var k in x) {
            if (cut || !member(k)) break;
          }
        }
        if (top && cut) out += (first ? "" : ",") + "\"truncated\":true";
        out += "}";
      }
      depth--;
      open[depth] = null;
      return !cut;
    }
    var start = prepared(v, "");
    if (!skipped(start)) value(start, true);
    return {text: out, cut: cut};
  }
  // What a thrown value says, read no further than the first THROWN_CUT
  // units: its message (else its text) when that is a text, cut with an
  // ellipsis; a fixed text when reading it throws or gives no text.
  function vantoryThrown(e) {
    var t;
    try {
      t = e;
      if ((typeof e === "object" && e !== null) || typeof e === "function") {
        var m = e.message;
        t = typeof m === "string" && m !== "" ? m : `${e}`;
      } else if (typeof e !== "string") {
        t = `${e}`;
      }
    } catch (x) {
      t = null;
    }
    if (typeof t !== "string") return "An exception whose text could not be read";
    if (t.length <= THROWN_CUT) return t;
    var n = THROWN_CUT, head = "";
    if (t[n - 1] >= "\uD800" && t[n - 1] < "\uDC00") n--;
    for (var i = 0; i < n; i++) head += t[i];
    return head + "\u2026";
  }
)JS";

// The control characters' escapes, as JSON writes them.
std::string writer_script() {
  // Collects the entries that complete the writer's ESC table, one for each code below 0x20. Each
  // begins with a comma because JS_CONTROLS stands right after the table's last fixed entry.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) {
    const char* named = c == '\b' ? "\\\\b" : c == '\f' ? "\\\\f" : c == '\n' ? "\\\\n" : c == '\r' ? "\\\\r" : c == '\t' ? "\\\\t" : nullptr;
    controls += fmt::format(", \"\\u{:04x}\": \"{}\"", c, named ? std::string(named) : fmt::format("\\\\u{:04x}", c));
  }
  std::string out(kWriterHead);
  // 11 is the placeholder's length, and the name stands once in kWriterHead. If it were renamed
  // there alone, find would give npos and replace would throw std::out_of_range.
  out.replace(out.find("JS_CONTROLS"), 11, controls);
  // The limit stands in several places, one of them a JavaScript comment, so the loop runs until
  // none is left. Searching again from the same position still ends, because the digits put there
  // cannot form the name again.
  for (std::size_t at = out.find("THROWN_CUT"); at != std::string::npos; at = out.find("THROWN_CUT", at)) {
    out.replace(at, 10, std::to_string(kThrownCut));
  }
  return out;
}

// A JS string literal of any text.
std::string js_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    // Where char is signed, the bytes of multi-byte characters are negative and would pass for
    // control characters in the test below; as unsigned values they are 0x80 and up.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      // Multi-byte characters come through here one byte at a time and unchanged, so the literal
      // is valid UTF-8 when the input is.
      out += c;
    }
  }
  // the line and paragraph separators end no line in a literal since ES2019,
  // and JavaScriptCore follows it
  return out + "\"";
}

// Pasted into the first function, whose send, enc, addEv and TRACE it uses. All kinds of record
// share one allowance of 200 per run of the script, the "tracer installed" line included, and each
// value is cut to 200 units before it is encoded, so the encoded text can be longer. A request
// still running after 15 s is reported as pending and again when it ends: one answered after 20 s
// gives a pending record, then its status with about ms=20000. The fetch wrapper returns the
// response or throws the error again, so its caller sees the same outcome.
constexpr std::string_view kTracer = R"JS(
  var tn = 0;
  function trace(k, v) {
    if (tn >= 200) return;
    tn++;
    send(TRACE, "k=" + enc(k) + "&v=" + enc(String(v).slice(0, 200)));
  }
  addEv("error", function (e) { trace("err", (e.message || "?") + " @" + (e.lineno || 0)); });
  addEv("unhandledrejection", function (e) {
    var r = e.reason;
    trace("rej", (r && r.message) || r || "?");
  });
  function hostOf(u) { try { return new URL(u, location.href).host; } catch (e) { return "?"; } }
  if (typeof window.fetch === "function") {
    var ownFetch = window.fetch.bind(window);
    window.fetch = function (input, init) {
      var h = hostOf(input && input.url ? input.url : input);
      var t0 = Date.now();
      var done = false;
      setTimeout(function () { if (!done) trace("net", h + " status=pending ms=15000"); }, 15000);
      return ownFetch(input, init).then(function (r) {
        done = true;
        trace("net", h + " status=" + r.status + " ms=" + (Date.now() - t0));
        return r;
      }, function (err) {
        done = true;
        trace("net", h + " status=failed ms=" + (Date.now() - t0));
        throw err;
      });
    };
  }
  try {
    var xo = XMLHttpRequest.prototype.open, xs = XMLHttpRequest.prototype.send;
    XMLHttpRequest.prototype.open = function (m, u) { this.__vh = hostOf(u); return xo.apply(this, arguments); };
    XMLHttpRequest.prototype.send = function () {
      var x = this, t0 = Date.now(), done = false;
      setTimeout(function () { if (!done) trace("net", x.__vh + " status=pending ms=15000"); }, 15000);
      x.addEventListener("loadend", function () {
        done = true;
        trace("net", x.__vh + " status=" + x.status + " ms=" + (Date.now() - t0));
      });
      return xs.apply(this, arguments);
    };
  } catch (e) {}
  addEv("click", function () {
    var a = document.activeElement;
    trace("err", "click hasFocus=" + document.hasFocus() + " active=" + (a ? a.tagName : "?"));
  }, true);
  trace("err", "tracer installed");
)JS";

}  // namespace

// Rows are tried in order and compare e.code, which names the physical key, then the modifiers;
// shift must be as listed unless the row says "either". On the Mac, Cmd+Shift+P has the code KeyP:
// the first KeyP row wants no shift and fails, the second matches and gives "P" as the key to
// report. The view points at a constant, so it stays valid as long as the program runs.
std::string_view chord_matcher_script() { return kMatcher; }

// Works in three steps: fill the agent's placeholders, cut the agent at kPageWorldPart, then write
// the two functions with that line between them. Filling comes before the cut so that a
// placeholder in either half gets its value.
std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce, bool trace, std::chrono::milliseconds pending,
                             std::uint64_t matcher_steps) {
  std::string agent(page_agent_script());
  // Replaces each occurrence and goes on behind the inserted value, so a value that contained the
  // placeholder could not keep the loop running forever. A placeholder the agent does not contain
  // changes nothing.
  const auto fill = [&agent](std::string_view placeholder, const std::string& value) {
    for (std::size_t at = agent.find(placeholder); at != std::string::npos;
         at = agent.find(placeholder, at + value.size())) {
      agent.replace(at, placeholder.size(), value);
    }
  };
  fill("__VANTORY_NONCE__", js_string(page_agent_nonce));
  // The parameter's type fixes the unit, whatever duration the caller wrote: the default of 15 s
  // goes in as 15000.
  fill("__VANTORY_PENDING_MS__", std::to_string(pending.count()));
  fill("__VANTORY_STEPS_MAX__", std::to_string(matcher_steps));
  // 20481 + 256, so 20737 goes in. page_world_call passes the same constant to vantoryJson, which
  // keeps the two limits equal when it is changed.
  fill("__VANTORY_ANSWER_BUDGET__", std::to_string(kAnswerBudget));
  const std::size_t split = agent.find(kPageWorldPart);
  // Has to be taken before the resize below drops it. An agent without the line has no page part,
  // and all of it goes into the first function.
  const std::string page_part = split == std::string::npos ? std::string() : agent.substr(split + kPageWorldPart.size());
  // npos is the largest size_t, so min leaves the agent whole when the line was not found; resize
  // with npos itself would throw std::length_error.
  agent.resize(std::min(split, agent.size()));
  // kHead must come first: kTail can send the paint marker at once when the document is already
  // complete, and that needs the post, VIEW and NQ which kHead sets.
  std::string body = std::string(kHead) + std::string(kMatcher) + std::string(kTail);
  // The agent lands at the end of kTail, inside the same function, and so can use the names
  // declared above it. 10 is the placeholder's length. The search finds the placeholder before the
  // agent's text is in the body, so nothing in that text can be mistaken for it.
  body.replace(body.find("PAGE_AGENT"), 10, agent);
  // The function keeps the nonces, tokens and helpers local; as top-level vars they would become
  // properties of the world's window.
  std::string out = "(function () {\n";
  // The pieces below read these variables as they run, so the declarations stand in front. FS is
  // the setter's prefix with the token on its end: the token ab would give vantoryFullscreen_ab.
  // platform is the fixed text linux, so of the chords only Escape gets past the platform test in
  // kTail, while Ctrl+K and the like stay with the page.
  out += fmt::format("  var NONCE = {};\n  var TOK = {};\n  var FS = {};\n  var platform = \"linux\";\n"
                     "  var MARKER_BASE = {};\n  var CHANNEL = {};\n",
                     js_string(page_nonce), js_string(fullscreen_token),
                     js_string(fmt::format("{}{}", kFullscreenSetter, fullscreen_token)),
                     js_string(fmt::format("https://{}", kMarkerHost)), js_string(kMessageChannel));
  // Appended as it is, not passed through fmt::format, which would take the braces of the
  // JavaScript for replacement fields.
  out += body;
  if (trace) out += kTracer;
  out += "})();\n";
  // Written whether or not the agent held the line, so the result can be split at it in either
  // case; without an agent part, the second function holds just the writer.
  out += kPageWorldPart;
  out += "(function () {\n";
  // Stands ahead of the page part because vantoryIsList and vantoryApply get their values from
  // statements. The writer's functions are hoisted, but these two stay undefined until their lines
  // have run, and code before them could not write a list or call a toJSON.
  out += writer_script();
  out += page_part;
  out += "})();\n";
  return out;
}

// What the page throws, from its eval (which it may have replaced), from the
// script or from a getter the writer runs, leaves as a short text of its own.
std::string page_world_call(std::string_view script) {
  // The script is a literal handed to eval, so a syntax error in it is thrown inside the try and
  // leaves through vantoryThrown instead of breaking the whole expression. (0, eval) is an
  // indirect call: the script runs in global scope and sees neither t nor the writer's locals. The
  // false charges by content, not by units written. The script ({a: 1}) answers {"a":1} at a
  // charge of 3: one for the member, one for the key's single unit, one for the number. A script
  // giving undefined yields the empty text and so "null".
  return "(function () {\n" + writer_script() + "  var t;\n  try {\n    t = vantoryJson((0, eval)(" + js_literal(script) +
         "), " + std::to_string(kAnswerBudget) + ", false).text;\n  } catch (e) {\n    throw vantoryThrown(e);\n  }\n"
         "  return t === \"\" ? \"null\" : t;\n})()";
}

std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce) {
  // Read on each call, so a change of the variable shows in the next script built. Only the exact
  // text 1 turns the tracer on.
  const char* trace = std::getenv("VANTORY_BROWSER_TRACE");
  // The null test comes first because a string_view must not be made from a null pointer. The bool
  // in fourth place selects the longer overload, with its default pending time and matcher budget.
  return page_init_script(page_nonce, fullscreen_token, page_agent_nonce, trace && std::string_view(trace) == "1");
}

}  // namespace browser
