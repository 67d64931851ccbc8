// What the page shows when a launch is refused because the agent's provider
// program is missing or signed out: the provider named, the way out, and for
// a signed-out program that can say so itself (`codex login status`) its own
// words, with the stable code kept at the end for whoever reads the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gui {

// The page's text for the refusal `code` of an agent of the provider named
// `display_name` whose program is `binary`; `words` is what the program said
// of its sign-in, when it said anything. A code other than
// "harnessNotInstalled" or "harnessLoginRequired" is answered as it is.
std::string spawn_refusal_text(std::string_view code, std::string_view display_name, std::string_view binary,
                               const std::optional<std::string>& words);

// What `<binary> login status` prints (standard output, else standard
// error; trimmed, at most a few lines), run for at most 10 s in a session of
// its own (capture_until's); none when the program does not answer so or is not found on the
// process PATH or in ~/.local/bin. Only Codex has that command. Blocks: call
// it on the blocking pool.
std::optional<std::string> login_status_words(std::string_view binary);

}  // namespace gui
