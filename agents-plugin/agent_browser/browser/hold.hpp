// Holds and take-overs of agents' tabs, and the shield over a held live
// view.
//
// While an agent works in a tab, the tab is held: its view is marked held,
// the shield (a second child webview "browser-shield-{agent}-{tab}" with a
// dimming veil and a "Take over" button) lies exactly over it when it is
// the live view, and the web interface hears `browser:hold`. The user's
// take-over frees the tab and refuses the agent's next holds until its next
// turn; a turn's end releases the tabs held in it.
//
// Each lock is taken alone: live slot, background slot, parked list, hold
// notes, turn records, taken-over set. The shield is created without the
// live slot's lock, which is checked again afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

// ---- shield (shield.cpp) -----------------------------------------------------------
// ensure_shield_from and close_shield are declared with the view commands (browser.hpp).

// The shield's page: an empty HTML5 document as a data URL.
std::string shield_page_url();
// The shield's main-frame script for one nonce.
std::string shield_script(std::string_view nonce);
// Starts the thread "browser-shield-create" for the tab's shield; the
// label is already in the shield-creation set.
void run_shield_create(Browser& browser, std::string agent_id, std::string tab_id, std::string label);
// Removes the shield nonce from the live and background views of the tab,
// then closes its shield webview.
void drop_shield(Browser& browser, std::string_view agent_id, std::string_view tab_id);
void raise_shield(Browser& browser, std::string_view shield_label);
// The live view, then the background view, whose shield label is `label`
// and which has a shield nonce: (agent id, tab id, nonce).
std::optional<std::tuple<std::string, std::string, std::string>> find_by_shield_label(const BrowserState& state,
                                                                                    std::string_view label);
// The shield page's new-window request: every one is refused; key and
// take-over markers are routed.
void on_shield_request(Browser& browser, std::string_view shield_label, std::string_view agent_id,
                       std::string_view tab_id, std::string_view url);

// ---- hold (hold.cpp) ---------------------------------------------------------------

// Takes a hold of the tab; the caller holds the view-operations lock and
// has refused a taken-over tab.
void hold_tab(Browser& browser, std::string_view agent_id, std::string_view tab_id);
// Ends the tab's hold in every view and stores (or forgets) the note; true
// when a view was held. The caller closes the shield, logs and emits.
bool release_hold(BrowserState& state, std::string_view agent_id, std::string_view tab_id,
                  std::optional<std::string_view> note, Clock::time_point now);
// The take-over from a shield page.
void on_hold_message(Browser& browser, std::string_view shield_label, std::string_view nonce);
// The end of the agent's turn `ended`: releases the tabs held in it or
// before, keeps those held again in a newer turn.
void release_holds_on_turn_end(Browser& browser, std::uint64_t ended, std::string_view agent_id);
// Whether the user took the tab over from the agent.
bool taken_over(const BrowserState& state, std::string_view agent_id, std::string_view tab_id);

}  // namespace browser
