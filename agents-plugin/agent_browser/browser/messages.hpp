// Page messages: agent pages and shield pages speak to the application by
// asking to open a marker URL on the marker host (page_script.hpp), whose
// path names the message and whose query carries its fields and a nonce.
// The views' new-window handlers classify the URL and route it here, where
// it is checked against the sending view's label and nonce and acted on:
// keys become `browser:key`, a paint marks the view committed, a trace is
// logged, a gesture stamps the view's gesture time, a refused passkey
// request becomes `browser:passkey`, a take-over goes to the hold. No
// marker ever opens a window.
//
// All of it runs on the main thread and takes only the slot locks, one at
// a time; events go out after they are released.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

struct KeyMarker {
  std::string key;
  std::string code;
  std::string nonce;
  bool ctrl = false;
  bool meta = false;
  bool shift = false;
  bool alt = false;
  bool editable = false;
  bool released = false;
  friend bool operator==(const KeyMarker&, const KeyMarker&) = default;
};

namespace marker {
struct NotMarker {
  friend bool operator==(const NotMarker&, const NotMarker&) = default;
};
struct Malformed {
  friend bool operator==(const Malformed&, const Malformed&) = default;
};
struct Key {
  KeyMarker key;
  friend bool operator==(const Key&, const Key&) = default;
};
struct Paint {
  std::string nonce;
  friend bool operator==(const Paint&, const Paint&) = default;
};
struct Trace {
  std::string kind;
  std::string detail;
  std::string nonce;
  friend bool operator==(const Trace&, const Trace&) = default;
};
struct Passkey {
  std::string nonce;
  friend bool operator==(const Passkey&, const Passkey&) = default;
};
struct Gesture {
  std::string nonce;
  friend bool operator==(const Gesture&, const Gesture&) = default;
};
struct Takeover {
  std::string nonce;
  friend bool operator==(const Takeover&, const Takeover&) = default;
};
}  // namespace marker

using PageMarker = std::variant<marker::NotMarker, marker::Malformed, marker::Key, marker::Paint, marker::Trace,
                                marker::Passkey, marker::Gesture, marker::Takeover>;

PageMarker classify_navigation(std::string_view url);
// The nonce field of a marker's query: present with 1 to 64 bytes.
std::optional<std::string> parse_nonce_query(std::string_view query);
// A trace detail with its URLs masked as "<url>", control characters as
// spaces, "?" dropped, at most 200 characters kept, trimmed.
std::string clean_trace_detail(std::string_view detail);

// The chords the application takes from pages ("cmd" is meta).
bool is_allowed_chord(std::string_view code, bool ctrl, bool meta, bool shift, bool alt);
// The release of Control after a ctrl chord.
bool is_ctrl_release(const KeyMarker& key);

void emit_key(Browser& browser, std::string_view agent_id, const KeyMarker& key);
// A key from an agent view; only the live view's page may send one.
void on_page_key(Browser& browser, std::string_view label, const KeyMarker& key);
// A key from a shield page; only the live view's shield may send one.
void on_shield_key(Browser& browser, std::string_view shield_label, const KeyMarker& key);
void on_paint_marker(BrowserState& state, std::string_view label, std::string_view nonce);
void on_trace_marker(BrowserState& state, std::string_view label, std::string_view kind, std::string_view detail,
                     std::string_view nonce);
// A user gesture in the page: stamps the view's gesture time at `now`, as the
// person's own input (what may open a window of its own).
void on_page_marker(BrowserState& state, std::string_view label, std::string_view nonce, Clock::time_point now);
void on_passkey_refused(Browser& browser, std::string_view label, std::string_view nonce);

// The new-window request of an agent view: a marker is routed and answers
// true; an ordinary URL answers false and is left to the caller.
bool route_page_request(Browser& browser, std::string_view label, std::string_view url);

}  // namespace browser
