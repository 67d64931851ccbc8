#include "agents-plugin/agent_browser/browser/page_script.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace browser {

namespace {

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

constexpr std::string_view kTail = R"JS(
  var MARKER = MARKER_BASE + "/__browser_key";
  var PAINT_MARKER = MARKER_BASE + "/__browser_paint";
  var GESTURE_MARKER = MARKER_BASE + "/__browser_gesture";
  var PASSKEY = MARKER_BASE + "/__browser_passkey";
  var TRACE = MARKER_BASE + "/__browser_trace";

  var fs = false;
  function relay() {
    for (var i = 0; i < window.frames.length; i++) {
      try { window.frames[i].postMessage({t: TOK, v: fs}, "*"); } catch (e) {}
    }
  }
  addEv(TOK, function (e) { fs = e.detail === true; relay(); });
  addEv("message", function (e) {
    var d = e.data;
    if (!d || typeof d !== "object" || d.t !== TOK) return;
    if (d.v === "?") {
      try { e.source.postMessage({t: TOK, v: fs}, "*"); } catch (x) {}
      return;
    }
    if (isTop || e.source !== window.parent) return;
    fs = !!d.v;
    relay();
  });
  if (!isTop) { try { window.parent.postMessage({t: TOK, v: "?"}, "*"); } catch (e) {} }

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
    if (document.readyState === "complete") paint(); else addEv("load", paint);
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

  try {
    var creds = navigator.credentials;
    if (creds && typeof creds.get === "function") {
      var ownGet = creds.get.bind(creds);
      creds.get = function (opts) {
        var p = ownGet(opts);
        var watched = opts && opts.publicKey && opts.mediation !== "conditional";
        return p.then(function (v) { return v; }, function (err) {
          if (watched && err && err.name === "NotAllowedError") send(PASSKEY, "");
          throw err;
        });
      };
    }
  } catch (e) {}
)JS";

// The JSON text of a value within a budget, written with the language's own
// operators only: of the page it runs no more than the value's getters and
// toJSON, so what the page did to its built-ins changes no length and no
// end. `written` charges each unit written (the text is then at most the
// budget, with its closing brackets); otherwise a text is charged its own
// units, a key its units, and each other leaf and each item or member one
// more, as the page agent's answers are. A pair of surrogates is never split.
constexpr std::string_view kWriterHead = R"JS(
  function vantoryJson(v, budget, written) {
    var left = budget, cut = false, depth = 0, out = "";
    var ESC = {__proto__: null, "\"": "\\\"", "\\": "\\\\"JS_CONTROLS};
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
    function prepared(x) {
      if ((typeof x === "object" && x !== null) || typeof x === "function") {
        if (typeof x.toJSON === "function") x = x.toJSON("");
      }
      return x;
    }
    function skipped(x) { return x === undefined || typeof x === "function" || typeof x === "symbol"; }
    function isList(x) {
      try { return Array.isArray(x); } catch (e) { return false; }
    }
    function value(x, top) {
      var t = typeof x;
      if (t === "string") return text(x);
      if (x === null) return put("null");
      if (t === "boolean") return put(x ? "true" : "false");
      if (t === "number") return put(x === x && x !== Infinity && x !== -Infinity ? "" + x : "null");
      if (t !== "object") return put("null");
      if (depth >= 64) { cut = true; return false; }
      depth++;
      var first = true;
      if (isList(x)) {
        out += "[";
        var n = x.length;
        for (var i = 0; i < n && !cut; i++) {
          if (!(written ? first || put(",") : put(""))) break;
          if (!written && !first) out += ",";
          first = false;
          var item = prepared(x[i]);
          if (!value(skipped(item) ? null : item, false)) break;
        }
        out += "]";
      } else {
        out += "{";
        for (var k in x) {
          if (cut) break;
          var member = prepared(x[k]);
          if (skipped(member)) continue;
          if (!(written ? first || put(",") : put(""))) break;
          if (!written && !first) out += ",";
          first = false;
          if (!text(k)) break;
          out += ":";
          if (!value(member, false)) break;
        }
        if (top && cut) out += (first ? "" : ",") + "\"truncated\":true";
        out += "}";
      }
      depth--;
      return !cut;
    }
    var start = prepared(v);
    if (!skipped(start)) value(start, true);
    return {text: out === "" ? "null" : out, cut: cut};
  }
)JS";

// The control characters' escapes, as JSON writes them.
std::string writer_script() {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) {
    const char* named = c == '\b' ? "\\\\b" : c == '\f' ? "\\\\f" : c == '\n' ? "\\\\n" : c == '\r' ? "\\\\r" : c == '\t' ? "\\\\t" : nullptr;
    controls += fmt::format(", \"\\u{:04x}\": \"{}\"", c, named ? std::string(named) : fmt::format("\\\\u{:04x}", c));
  }
  std::string out(kWriterHead);
  out.replace(out.find("JS_CONTROLS"), 11, controls);
  return out;
}

// A JS string literal of any text.
std::string js_literal(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  // the line and paragraph separators end no line in a literal since ES2019,
  // and JavaScriptCore follows it
  return out + "\"";
}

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
  try {
    var c2 = navigator.credentials;
    if (c2 && typeof c2.get === "function") {
      var inner = c2.get.bind(c2);
      c2.get = function (opts) {
        var t0 = Date.now(), done = false;
        trace("err", "credentials.get called publicKey=" + !!(opts && opts.publicKey));
        setTimeout(function () { if (!done) trace("err", "credentials.get HUNG ms=20000"); }, 20000);
        return inner(opts).then(function (v) {
          done = true;
          trace("err", "credentials.get resolved ms=" + (Date.now() - t0));
          return v;
        }, function (err) {
          done = true;
          trace("err", "credentials.get rejected name=" + ((err && err.name) || "?") + " ms=" + (Date.now() - t0));
          throw err;
        });
      };
    }
  } catch (e) {}
  trace("err", "tracer installed");
)JS";

}  // namespace

std::string_view chord_matcher_script() { return kMatcher; }

std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce, bool trace, std::chrono::milliseconds pending,
                             std::uint64_t matcher_steps) {
  std::string agent(page_agent_script());
  const auto fill = [&agent](std::string_view placeholder, const std::string& value) {
    for (std::size_t at = agent.find(placeholder); at != std::string::npos;
         at = agent.find(placeholder, at + value.size())) {
      agent.replace(at, placeholder.size(), value);
    }
  };
  fill("__VANTORY_NONCE__", js_string(page_agent_nonce));
  fill("__VANTORY_PENDING_MS__", std::to_string(pending.count()));
  fill("__VANTORY_STEPS_MAX__", std::to_string(matcher_steps));
  fill("__VANTORY_ANSWER_BUDGET__", std::to_string(kAnswerBudget));
  const std::size_t split = agent.find(kPageWorldPart);
  const std::string page_part = split == std::string::npos ? std::string() : agent.substr(split + kPageWorldPart.size());
  agent.resize(std::min(split, agent.size()));
  std::string body = std::string(kHead) + std::string(kMatcher) + std::string(kTail);
  body.replace(body.find("PAGE_AGENT"), 10, agent);
  std::string out = "(function () {\n";
  out += fmt::format("  var NONCE = {};\n  var TOK = {};\n  var platform = \"linux\";\n  var MARKER_BASE = {};\n"
                     "  var CHANNEL = {};\n",
                     js_string(page_nonce), js_string(fullscreen_token), js_string(fmt::format("https://{}", kMarkerHost)),
                     js_string(kMessageChannel));
  out += body;
  if (trace) out += kTracer;
  out += "})();\n";
  out += kPageWorldPart;
  out += "(function () {\n";
  out += writer_script();
  out += page_part;
  out += "})();\n";
  return out;
}

std::string page_world_call(std::string_view script) {
  return "(function () {\n" + writer_script() + "  var v = (0, eval)(" + js_literal(script) + ");\n  return vantoryJson(v, " +
         std::to_string(kAnswerBudget) + ", false).text;\n})()";
}

std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce) {
  const char* trace = std::getenv("VANTORY_BROWSER_TRACE");
  return page_init_script(page_nonce, fullscreen_token, page_agent_nonce, trace && std::string_view(trace) == "1");
}

}  // namespace browser
