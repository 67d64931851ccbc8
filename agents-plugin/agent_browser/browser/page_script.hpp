// The script every agent view runs in every frame before the page's own:
// the application's shortcuts forwarded (and kept from the page), the first
// paint, user gestures and refused passkey requests reported, the
// fullscreen flag relayed to the frames, and with VANTORY_BROWSER_TRACE=1 a
// tracer of the page's errors. It runs, with the page agent, in the script
// world kScriptWorld, which shares only the document with the page: the page
// neither sees its globals nor replaces the built-ins it calls. It speaks to
// the application by posting marker texts ("https://" + kMarkerHost +
// "/__browser_key?..." and the like) to the message handler kMessageChannel,
// registered in that world only, each with the view it comes from as the
// host told it (`vantoryView`); a page that opens such a URL sends nothing.
// A part of it runs in the page's own world (after kPageWorldPart): the
// recorder of the page's console and requests, which hands its records to
// the agent as events, and the evaluator of the tools' scripts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace browser {

// The fixed marker host, under the reserved ".invalid" domain.
inline constexpr std::string_view kMarkerHost = "vantory-marker.invalid";

// The script world of the page script and the page agent, and the name of
// the message handler registered in it.
inline constexpr std::string_view kScriptWorld = "vantory";
inline constexpr std::string_view kMessageChannel = "vantory";
// The function on the world's window of a view's documents that sets the
// pane's full-screen flag: this prefix and the view's fullscreen token.
inline constexpr std::string_view kFullscreenSetter = "vantoryFullscreen_";
// Where a page script's text goes on in the page's own world: what comes
// before it runs in kScriptWorld, what follows in the page's world.
inline constexpr std::string_view kPageWorldPart = "\n//@vantory-page-world\n";

// The most an answer of the page's carries: 20,481 UTF-16 units of its texts
// (the application's 20,480-byte page and one unit more, a unit being at
// least one byte, so the application's own cut is the exact one and sees
// that more came) and 256 for its keys, items and other leaves.
inline constexpr std::size_t kAnswerBudget = 20481 + 256;

// The most UTF-16 units of an exception's text the page's world reads and
// hands on (then an ellipsis).
inline constexpr std::size_t kThrownCut = 300;

// The script that runs `script` in the page's world and answers its
// completion value as JSON text (a string), cut as the page agent cuts an
// answer: its texts, keys and leaves together at most the answer's budget,
// `"truncated": true` on an object when anything was left out; an object's
// keys as for…in walks them (its own where it has no prototype, as the
// evaluator's answers), toJSON, and "null" for what JSON leaves undefined.
// It is written with the language's operators only, so a page's replaced
// built-ins cannot make the text longer. A script that throws (or
// a getter or toJSON of its value, or the page's replaced eval) throws a
// text of at most kThrownCut units of what was thrown, whatever its length.
std::string page_world_call(std::string_view script);

// The page agent's program (page_agent.js, with page_agent_patterns.js
// joined in at its marker line), with the placeholders
// __VANTORY_NONCE__ where its global's nonce goes as a quoted string and
// kPageWorldPart's line between its world's part and the page's, and
// __VANTORY_PENDING_MS__ and __VANTORY_STEPS_MAX__ where the pending time and
// the matcher's budget go as numbers.
std::string_view page_agent_script();

// How long a request runs before the network log lists it as pending (and
// counts it as failed).
inline constexpr std::chrono::milliseconds kPendingListed{15000};

// How many steps the filter patterns' matcher may take over one call before it
// answers "patternTooExpensive".
inline constexpr std::uint64_t kMatcherSteps = 50'000'000;

// The chord table `CHORDS`, the matcher `match(e)` and the editable test
// `editable(t)` of the page script, for scripts that declare `platform`.
std::string_view chord_matcher_script();

// The script for one view's three tokens (32 lowercase hexadecimal digits
// each); `trace` includes the tracer; `pending` is the page agent's pending
// time and `matcher_steps` its matcher's budget (tests shorten both).
std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce, bool trace,
                             std::chrono::milliseconds pending = kPendingListed,
                             std::uint64_t matcher_steps = kMatcherSteps);
// The same, with the tracer as VANTORY_BROWSER_TRACE says now.
std::string page_init_script(std::string_view page_nonce, std::string_view fullscreen_token,
                             std::string_view page_agent_nonce);

}  // namespace browser
