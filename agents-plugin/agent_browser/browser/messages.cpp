/*
 * Turns requests that pages and shields make to the marker host into typed messages and acts on
 * them. classify_navigation splits the URL into path and fields and checks their form;
 * route_page_request then hands the message to the handler for its kind. Each handler finds the
 * view by the sender's label and compares the nonce before it changes or emits anything. The
 * handlers copy what they need under a slot's lock and emit after letting it go.
 */
#include "agents-plugin/agent_browser/browser/messages.hpp"

#include <map>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/hold.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "kit/utf8.hpp"

namespace browser {

namespace {

// Answers 0 to 15, or -1 for a character that is no hexadecimal digit, which form_decode uses as
// its test for a bad escape.
int msg_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space, "%XX" as its byte; a bad escape stays as it is.
std::string form_decode(std::string_view s) {
  // One pass, so decoded text is not decoded again: "a%2Bb+c" gives "a+b c", and "%2541" gives
  // "%41". An escape cut off by the end, such as "%4", is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && msg_hex(s[i + 1]) >= 0 && msg_hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(msg_hex(s[i + 1]) * 16 + msg_hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query's fields; a field given twice keeps its last value.
std::map<std::string, std::string, std::less<>> form_fields(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query is split before anything is decoded, so an escaped "&" or "=" stays part of its
    // name or value.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are skipped; a name without "=" is kept with an empty value.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string{} : form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

std::optional<std::string> msg_field(const std::map<std::string, std::string, std::less<>>& fields,
                                 std::string_view name, std::size_t min = 1) {
  auto it = fields.find(name);
  // The length is counted in bytes after decoding. An empty value or one above 64 bytes is treated
  // like a missing field, which makes the marker malformed.
  if (it == fields.end() || it->second.size() < min || it->second.size() > 64) return std::nullopt;
  return it->second;
}

// Just "1" and "0" are flags; another value, such as "true", counts as missing rather than as
// false.
std::optional<bool> msg_flag(const std::map<std::string, std::string, std::less<>>& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  if (it->second == "1") return true;
  if (it->second == "0") return false;
  return std::nullopt;
}

// The length of the character at the start of `s` (not empty); an invalid
// sequence counts as its maximal part.
std::size_t char_length(std::string_view s) {
  std::size_t maximal = 1;
  const std::size_t n = kit::utf8_sequence(s, maximal);
  return n ? n : maximal;
}

// The parts come in a fixed order whatever was pressed first: meta and shift with KeyB give
// "cmd+shift+KeyB".
std::string chord_text(const KeyMarker& k) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out.push_back('+');
    out.append(part);
  };
  if (k.ctrl) add("ctrl");
  if (k.meta) add("cmd");
  if (k.shift) add("shift");
  if (k.alt) add("alt");
  add(k.code);
  return out;
}

void refuse_key(std::string_view reason) { applog::debug("browser.key_refused", fmt::format("reason={}", reason)); }

bool msg_label_is(const ViewRecord& r, std::string_view label) { return view_label(r.agent_id, r.tab_id) == label; }

// Shared by the page and shield key paths: `match` tells whether the live
// view is the sender and answers the nonce it expects.
template <class Match>
void key_from(Browser& browser, const KeyMarker& key, Match match) {
  BrowserState& s = browser.state;
  std::string agent;
  {
    std::lock_guard lock(s.live_mutex);
    if (!s.live) return refuse_key("notLiveWebview");
    // Two layers of optional: an empty outer one means that the live view is not the sender, an
    // empty inner one that it is but has no nonce at present.
    std::optional<std::optional<std::string>> expected = match(*s.live);
    if (!expected) return refuse_key("notLiveWebview");
    // An absent nonce is refused like a wrong one, so a view without a nonce accepts no key.
    if (!*expected || **expected != key.nonce) return refuse_key("badKeyNonce");
    const bool allowed = key.released ? is_ctrl_release(key)
                                      : is_allowed_chord(key.code, key.ctrl, key.meta, key.shift, key.alt);
    if (!allowed) return refuse_key("keyNotAllowed");
    // The agent's id is copied so that emit_key runs after the live slot's lock is gone.
    agent = s.live->agent_id;
  }
  emit_key(browser, agent, key);
}

}  // namespace

std::optional<std::string> parse_nonce_query(std::string_view query) { return msg_field(form_fields(query), "nonce"); }

std::string clean_trace_detail(std::string_view detail) {
  // Invalid bytes are replaced first, so the passes below work on well-formed UTF-8.
  const std::string text = kit::lossy_utf8(detail);
  // "?" out and controls as spaces before the URLs are masked: a page that
  // splits a URL with them ("https:/?/x") must not get it put together again
  // after the masking, into the log
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::string_view rest = std::string_view(text).substr(i);
    const std::size_t n = char_length(rest);
    i += n;
    if (rest[0] == '?') continue;
    const auto lead = static_cast<unsigned char>(rest[0]);
    // U+0000..U+001F, U+007F, and U+0080..U+009F (C2 80..C2 9F)
    const bool control = n == 1 ? (lead <= 0x1f || lead == 0x7f)
                                : n == 2 && lead == 0xc2 && static_cast<unsigned char>(rest[1]) <= 0x9f;
    // Each control character becomes one space, so a line break in the detail cannot start a new
    // log line. C2 A0 is above the range and stays.
    if (control) {
      plain.push_back(' ');
    } else {
      plain.append(rest.substr(0, n));
    }
  }
  const std::string_view in = plain;
  std::string masked;
  for (std::size_t i = 0; i < in.size();) {
    const std::string_view rest = in.substr(i);
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
      masked += "<url>";
      // The address ends at a quote or white space, neither of which is taken, so a quoted address
      // keeps its closing quote after "<url>".
      while (i < in.size() && in[i] != '"' && in[i] != '\'' && kit::white_space_length(in.substr(i)) == 0) {
        i += char_length(in.substr(i));
      }
      continue;
    }
    const std::size_t n = char_length(rest);
    masked.append(rest.substr(0, n));
    i += n;
  }
  std::string kept;
  std::size_t count = 0;
  // Counts characters, not bytes, so the cut does not split one. It comes after the masking: a
  // long address uses up five of the 200.
  for (std::size_t i = 0; i < masked.size() && count < 200; ++count) {
    const std::size_t n = char_length(std::string_view(masked).substr(i));
    kept.append(masked, i, n);
    i += n;
  }
  // Trimming after the cut also removes a space that the cut left at the end.
  return std::string(kit::trim_white_space(kept));
}

// An unreadable URL or another host is NotMarker, to be treated as an ordinary request. On the
// marker host an unknown path or a bad field is Malformed instead.
PageMarker classify_navigation(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed || parsed->host != kMarkerHost) return marker::NotMarker{};
  // the path and query of the written-out URL: after the authority
  std::string_view rest = parsed->text;
  if (auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
  // Without a "/" find answers npos, and the minimum then removes the whole rest: the path is
  // empty and matches no marker.
  rest.remove_prefix(std::min(rest.find('/'), rest.size()));
  // The fragment goes before the "?" is looked for, so a question mark inside it does not start a
  // query.
  rest = rest.substr(0, rest.find('#'));
  const auto q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  const auto fields = form_fields(query);

  if (path == "/__browser_paint" || path == "/__browser_passkey" || path == "/__browser_gesture" ||
      path == "/__browser_takeover") {
    auto nonce = msg_field(fields, "nonce");
    if (!nonce) return marker::Malformed{};
    if (path == "/__browser_paint") return marker::Paint{*nonce};
    if (path == "/__browser_passkey") return marker::Passkey{*nonce};
    if (path == "/__browser_gesture") return marker::Gesture{*nonce};
    return marker::Takeover{*nonce};
  }
  if (path == "/__browser_trace") {
    auto kind = fields.find("k");
    auto nonce = msg_field(fields, "nonce");
    // The nonce and one of the three kinds are required, while a missing detail is taken as empty
    // text.
    if (kind == fields.end() || (kind->second != "err" && kind->second != "rej" && kind->second != "net") || !nonce) {
      return marker::Malformed{};
    }
    auto v = fields.find("v");
    // The detail is cleaned while the marker is built, so on_trace_marker can log it as it is.
    return marker::Trace{kind->second, clean_trace_detail(v == fields.end() ? std::string_view{} : v->second), *nonce};
  }
  if (path == "/__browser_key") {
    auto key = msg_field(fields, "key");
    auto code = msg_field(fields, "code");
    auto nonce = msg_field(fields, "nonce");
    auto ctrl = msg_flag(fields, "ctrl");
    auto meta = msg_flag(fields, "meta");
    auto shift = msg_flag(fields, "shift");
    auto alt = msg_flag(fields, "alt");
    auto editable = msg_flag(fields, "editable");
    // All eight fields must be there and well formed; a single missing flag refuses the key.
    if (!key || !code || !nonce || !ctrl || !meta || !shift || !alt || !editable) return marker::Malformed{};
    auto released = fields.find("released");
    // Unlike the other flags, released is optional, and a value other than "1" means a press.
    return marker::Key{KeyMarker{*key, *code, *nonce, *ctrl, *meta, *shift, *alt, *editable,
                                 released != fields.end() && released->second == "1"}};
  }
  return marker::Malformed{};
}

// A list of what may pass: a code that is not named here is refused with any modifiers. Modifiers
// left out of a condition are free, so ctrl+Tab passes with or without shift, and cmd+KeyP
// likewise.
bool is_allowed_chord(std::string_view code, bool ctrl, bool meta, bool shift, bool alt) {
  if (code == "Escape") return !ctrl && !meta && !shift && !alt;
  if (code == "Tab") return ctrl && !meta && !alt;
  if (code == "KeyP") return meta && !ctrl && !alt;
  if (code == "KeyJ" || code == "KeyK" || code == "Digit0" || code == "ArrowUp" || code == "ArrowDown") {
    return meta && !ctrl && !shift && !alt;
  }
  if (code == "KeyB") return meta && shift && !ctrl && !alt;
  // Exactly one of shift and alt: cmd+shift+KeyT and cmd+alt+KeyT pass, cmd+KeyT and the chord
  // with both do not.
  if (code == "KeyT") return meta && !ctrl && (shift != alt);
  return false;
}

// The ctrl flag must be off too, as the key is already up when its release is reported. The
// right-hand key and a release inside an editable field do not pass.
bool is_ctrl_release(const KeyMarker& k) {
  return k.code == "ControlLeft" && k.key == "Control" && !k.ctrl && !k.meta && !k.shift && !k.alt && !k.editable;
}

void emit_key(Browser& browser, std::string_view agent_id, const KeyMarker& key) {
  boost::json::object o;
  o["agentId"] = agent_id;
  o["key"] = key.key;
  o["code"] = key.code;
  o["ctrlKey"] = key.ctrl;
  o["metaKey"] = key.meta;
  o["shiftKey"] = key.shift;
  o["altKey"] = key.alt;
  o["inEditable"] = key.editable;
  o["released"] = key.released;
  if (browser.services.emit) {
    // A failed send is logged and not tried again; the debug line below is written in either case.
    if (auto sent = browser.services.emit("browser:key", boost::json::serialize(o)); !sent) {
      applog::warn("browser.emit_failed", fmt::format("agent={} err={}", agent_id, debug_text(sent.error())));
    }
  }
  if (key.released) {
    applog::debug("browser.key_released", "");
  } else {
    applog::debug("browser.key_forwarded", fmt::format("key={}", chord_text(key)));
  }
}

void on_page_key(Browser& browser, std::string_view label, const KeyMarker& key) {
  key_from(browser, key, [&](const ViewRecord& live) -> std::optional<std::optional<std::string>> {
    if (!msg_label_is(live, label)) return std::nullopt;
    // The explicit type wraps the page's nonce in the inner optional, so the answer reads as "the
    // sender, with this nonce".
    return std::optional<std::string>(live.page_nonce);
  });
}

// Takes the same path as a page's key, but expects the shield's label and the shield's nonce;
// while the live view has no shield nonce, its keys are refused.
void on_shield_key(Browser& browser, std::string_view label, const KeyMarker& key) {
  key_from(browser, key, [&](const ViewRecord& live) -> std::optional<std::optional<std::string>> {
    if (shield_label(live.agent_id, live.tab_id) != label) return std::nullopt;
    return live.shield_nonce;
  });
}

void on_paint_marker(BrowserState& s, std::string_view label, std::string_view nonce) {
  // Three answers: none when the slot does not show this view, false for a wrong nonce, true when
  // the view was marked committed.
  auto paint = [&](std::optional<ViewRecord>& slot, std::mutex& m) -> std::optional<bool> {
    std::lock_guard lock(m);
    if (!slot || !msg_label_is(*slot, label)) return std::nullopt;
    if (slot->page_nonce != nonce) return false;
    slot->committed = true;
    applog::debug("browser.paint", fmt::format("agent={} committed=true", slot->agent_id));
    return true;
  };
  auto done = paint(s.live, s.live_mutex);
  // The background slot is tried only when the live one did not match; a wrong nonce there ends
  // the search. The first lock is free by then.
  if (!done) done = paint(s.background, s.background_mutex);
  if (!done) {
    applog::debug("browser.paint_refused", "reason=notLiveWebview");
  } else if (!*done) {
    applog::debug("browser.paint_refused", "reason=badKeyNonce");
  }
}

void on_trace_marker(BrowserState& s, std::string_view label, std::string_view kind, std::string_view detail,
                     std::string_view nonce) {
  {
    std::lock_guard lock(s.live_mutex);
    // Only the live view's traces are logged; those of other views or with a wrong nonce are
    // dropped without a line.
    if (!s.live || !msg_label_is(*s.live, label) || s.live->page_nonce != nonce) return;
  }
  applog::debug("browser.trace", fmt::format("kind={} detail={}", kind, detail));
}

// Records a gesture for a view wherever it is: live, background or parked, looked up in that order
// with one lock at a time.
void on_page_marker(BrowserState& s, std::string_view label, std::string_view nonce, Clock::time_point now) {
  auto stamp = [&](ViewRecord& r) -> std::optional<bool> {
    if (!msg_label_is(r, label)) return std::nullopt;
    if (r.page_nonce != nonce) return false;
    r.gesture_at = now;
    r.person_gesture_at = now;
    return true;
  };
  auto slot = [&](std::optional<ViewRecord>& v, std::mutex& m) -> std::optional<bool> {
    std::lock_guard lock(m);
    return v ? stamp(*v) : std::nullopt;
  };
  auto done = slot(s.live, s.live_mutex);
  if (!done) done = slot(s.background, s.background_mutex);
  if (!done) {
    std::lock_guard lock(s.parked_mutex);
    for (auto& p : s.parked) {
      // The assignment is tested for holding an answer, not for its value, so the loop also stops
      // at the view whose nonce was wrong.
      if ((done = stamp(p.record))) break;
    }
  }
  // An unknown view and a wrong nonce are logged with the same reason here.
  if (!done || !*done) refuse_key("badKeyNonce");
}

void on_passkey_refused(Browser& browser, std::string_view label, std::string_view nonce) {
  BrowserState& s = browser.state;
  std::string agent;
  std::string tab;
  {
    std::lock_guard lock(s.live_mutex);
    if (!s.live || !msg_label_is(*s.live, label) || s.live->page_nonce != nonce) return;
    // Both ids are copied under the lock, since the live slot may change once it is free.
    agent = s.live->agent_id;
    tab = s.live->tab_id;
  }
  applog::info("browser.passkey_refused", fmt::format("agent={}", agent));
  // the tab's: the note stays under that page when the person switches tabs
  boost::json::object o;
  o["agentId"] = agent;
  o["tabId"] = tab;
  if (!browser.services.emit) return;
  if (auto sent = browser.services.emit("browser:passkey", boost::json::serialize(o)); !sent) {
    applog::warn("browser.emit_failed", fmt::format("err={}", debug_text(sent.error())));
  }
}

bool route_page_request(Browser& browser, std::string_view label, std::string_view url) {
  PageMarker m = classify_navigation(url);
  // Only this case is left to the caller. A malformed marker also answers true, so it is logged
  // and not treated as an ordinary page request.
  if (std::holds_alternative<marker::NotMarker>(m)) return false;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, marker::Malformed>) {
          refuse_key("malformedMarker");
        } else if constexpr (std::is_same_v<T, marker::Key>) {
          on_page_key(browser, label, v.key);
        } else if constexpr (std::is_same_v<T, marker::Paint>) {
          on_paint_marker(browser.state, label, v.nonce);
        } else if constexpr (std::is_same_v<T, marker::Trace>) {
          on_trace_marker(browser.state, label, v.kind, v.detail, v.nonce);
        } else if constexpr (std::is_same_v<T, marker::Passkey>) {
          on_passkey_refused(browser, label, v.nonce);
        } else if constexpr (std::is_same_v<T, marker::Gesture>) {
          // The time is read here and passed on, which lets on_page_marker set both gesture times
          // to the same moment.
          on_page_marker(browser.state, label, v.nonce, browser.services.now ? browser.services.now() : Clock::now());
        } else if constexpr (std::is_same_v<T, marker::Takeover>) {
          // The label is that of the sending view, and on_hold_message looks for a shield with it;
          // a page's own view therefore cannot free its tab, even with the right nonce.
          on_hold_message(browser, label, v.nonce);
        }
      },
      m);
  return true;
}

}  // namespace browser
