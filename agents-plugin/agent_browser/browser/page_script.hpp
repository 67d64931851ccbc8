// The script every agent view runs in every frame before the page's own:
// the application's shortcuts forwarded (and kept from the page), the first
// paint, user gestures and refused passkey requests reported, the
// fullscreen flag relayed to the frames, and with VANTORY_BROWSER_TRACE=1 a
// tracer of the page's errors, requests and credential calls. It speaks to
// the application only by opening marker URLs ("https://" + kMarkerHost +
// "/__browser_key" and the like), which the new-window handler refuses and
// reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace browser {

// The fixed marker host, under the reserved ".invalid" domain.
inline constexpr std::string_view kMarkerHost = "vantory-marker.invalid";

// The page agent's program (page_agent.js), with the placeholders
// __VANTORY_NONCE__ where its global's nonce goes as a quoted string and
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
