/*
 * Shell scripts are put together here as plain text, and their output is searched for the marker
 * lines they echo; nothing is run. Paths and JSON texts that become shell words go through
 * transport::shell_quote, while whole settings documents travel in quoted here-documents whose end
 * tag comes from heredoc_tag. Each script pairs with a reader, write_script with write_marker and
 * journal_script with read_journal_answer. The scripts spell their markers out, so a marker has to
 * change there and in the constants the readers compare with.
 */
#include "agents-plugin/providers/muse/muse_box/scripts.hpp"

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/utf8.hpp"

namespace muse_box {

namespace {

// The line of `text` that starts at `at`, without its line feed and a
// carriage return before it.
std::string_view line_at(std::string_view text, std::size_t at, std::size_t& next) {
  std::size_t end = text.find('\n', at);
  // Without a line feed `next` becomes the text's size, which ends the callers' loops. For
  // "a\r\nb" from 0 the line is "a" and `next` is 3.
  next = end == std::string_view::npos ? text.size() : end + 1;
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string heredoc_tag(std::string_view base, std::string_view text) {
  // A tag longer than `text` cannot occur in it, so the loop ends. A text that holds "VY_MUSE_OLD"
  // but not "VY_MUSE_OLD_" gets the latter.
  std::string tag(base);
  while (text.find(tag) != std::string_view::npos) tag.push_back('_');
  return tag;
}

std::string version_query(std::string_view muse_path) {
  return fmt::format("MUSE_NO_AUTO_UPDATE=1 {} --version 2>/dev/null | head -n 1\n", transport::shell_quote(muse_path));
}

std::string version_text(std::string_view output) {
  std::size_t next = 0;
  return std::string(kit::trim_white_space(line_at(output, 0, next)));
}

std::string probe_script(std::string_view muse_path, const ProbeTexts& texts) {
  std::string s;
  s += "set -u\n";
  s += "t=$(mktemp -d 2>/dev/null) || { echo VY_NO_PROBE; exit 0; }\n";
  s += "mkdir -p \"$t/cfg/muse\" \"$t/ws\"\n";
  s += fmt::format("printf '%s' {} > \"$t/cfg/muse/settings.json\"\n", transport::shell_quote(texts.settings));
  // The message sits in a double-quoted shell string so that the host expands $t; hence the
  // escaped quotes, and the doubled braces for fmt.
  s += fmt::format(
      R"(start="{{\"jsonrpc\":\"2.0\",\"id\":\"probe-start\",\"method\":\"session/start\",\"params\":{{\"commandId\":\"{}\",\"workspaceRoot\":\"$t/ws\",\"modelId\":\"echo\"}}}}")"
      "\n",
      texts.command_id);
  s += "cd \"$t/ws\" || exit 0\n";
  // The sleep holds the pipe open after the three messages, so the server does not meet the end of
  // its input before it has answered. The job runs in the background so that the loop below can
  // watch its output file.
  s += fmt::format(
      "( printf '%s\\n' {} {} \"$start\"; sleep 22 ) 2>/dev/null | XDG_CONFIG_HOME=\"$t/cfg\" "
      "XDG_DATA_HOME=\"$t/data\" XDG_STATE_HOME=\"$t/state\" XDG_CACHE_HOME=\"$t/cache\" MUSE_NO_AUTO_UPDATE=1 "
      "timeout 20 {} serve --provider echo --no-session-log > \"$t/out\" 2>/dev/null &\n",
      transport::shell_quote(texts.initialize), transport::shell_quote(texts.initialized),
      transport::shell_quote(muse_path));
  s += "i=0\n";
  // 100 rounds of 0.2 s make about 20 s, matching the server's own timeout; an early answer ends
  // the wait at once.
  s += "while [ $i -lt 100 ]; do grep -q -F '\"probe-start\"' \"$t/out\" 2>/dev/null && break; sleep 0.2; "
       "i=$((i+1)); done\n";
  s += "grep -m 1 -F '\"probe-start\"' \"$t/out\" 2>/dev/null\n";
  s += "kill %1 2>/dev/null\n";
  s += "cd / && rm -rf \"$t\"\n";
  return s;
}

std::optional<std::string_view> probe_answer_line(std::string_view output) {
  for (std::size_t at = 0; at < output.size();) {
    std::size_t next = 0;
    const std::string_view line = line_at(output, at, next);
    if (line.find("\"probe-start\"") != std::string_view::npos) return line;
    at = next;
  }
  return std::nullopt;
}

std::string write_script(const std::optional<std::string>& old, std::string_view bytes) {
  std::string s;
  s += "set -u\n";
  s += "d=\"${XDG_CONFIG_HOME:-$HOME/.config}/muse\"\n";
  s += "f=\"$d/settings.json\"\n";
  s += "mkdir -p \"$d\" || exit 1\n";
  // Descriptor 9 stays open until the script's shell exits, so the lock covers the comparison and
  // the rename alike.
  s += "exec 9>\"$d/.settings.json.lock\" || exit 1\n";
  s += "if command -v flock >/dev/null 2>&1; then flock -w 2 9 || { echo VY_BUSY; exit 0; }; fi\n";
  if (!old) {
    s += "if [ -e \"$f\" ]; then echo VY_CHANGED; exit 0; fi\n";
  } else {
    const std::string tag = heredoc_tag("VY_MUSE_OLD", *old);
    // The here-document adds a line feed after the old bytes so that the tag stands on its own
    // line; head -c cuts it off again before the comparison. A file that has vanished makes cmp
    // fail and so counts as changed.
    s += fmt::format("if ! head -c {} <<'{}' | cmp -s - \"$f\"; then echo VY_CHANGED; exit 0; fi\n", old->size(), tag);
    s += *old;
    s += '\n';
    s += tag;
    s += '\n';
  }
  s += "tmp=\"$f.tmp$$\"\n";
  // Copying first gives the temporary file the old file's mode; the redirection below then
  // replaces only the contents.
  s += "if [ -e \"$f\" ]; then cp -p \"$f\" \"$tmp\" || exit 1; fi\n";
  const std::string tag = heredoc_tag("VY_MUSE_NEW", bytes);
  s += fmt::format("head -c {} <<'{}' > \"$tmp\" || exit 1\n", bytes.size(), tag);
  s += bytes;
  s += '\n';
  s += tag;
  s += '\n';
  // Both names are in one directory, so the rename swaps the file whole and a reader sees the old
  // document or the new one, not a part.
  s += "mv \"$tmp\" \"$f\" || exit 1\n";
  s += "echo VY_WRITTEN\n";
  return s;
}

WriteMarker write_marker(std::string_view output) {
  // Dropping one final line feed lets rfind find the start of the last line: "noise\nVY_WRITTEN\n"
  // yields "VY_WRITTEN".
  if (output.ends_with('\n')) output.remove_suffix(1);
  const std::size_t nl = output.rfind('\n');
  const std::string_view last = kit::trim_white_space(nl == std::string_view::npos ? output : output.substr(nl + 1));
  if (last == kWritten) return WriteMarker::written;
  if (last == kChanged) return WriteMarker::changed;
  if (last == kBusy) return WriteMarker::busy;
  return WriteMarker::none;
}

std::string journal_script(const std::vector<std::string>& candidates) {
  std::string s;
  s += "set -u\n";
  s += "r=\"${XDG_DATA_HOME:-$HOME/.local/share}/muse\"\n";
  s += "for p in";
  for (const std::string& c : candidates) {
    s += ' ';
    s += transport::shell_quote(c);
  }
  s += "; do\n";
  // -a: a journal line with a stray binary byte is still printed as a line
  s += "  if [ -f \"$r/$p\" ]; then echo VY_JOURNAL; grep -a -F 'permission_profile_committed' \"$r/$p\"; exit 0; fi\n";
  s += "done\n";
  s += "echo VY_NO_JOURNAL\n";
  return s;
}

JournalAnswer read_journal_answer(std::string_view output) {
  JournalAnswer answer;
  // Whatever a login script of the host printed comes before the marker.
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t next = 0;
    const std::string_view line = kit::trim_white_space(line_at(output, at, next));
    at = next;
    if (line == kNoJournal) {
      answer.kind = JournalAnswer::Kind::no_journal;
      return answer;
    }
    if (line == kJournal) {
      answer.kind = JournalAnswer::Kind::journal;
      break;
    }
  }
  if (answer.kind != JournalAnswer::Kind::journal) return answer;
  while (at < output.size()) {
    std::size_t next = 0;
    // The lines are views into `output`, which must outlive the answer. They are not trimmed as
    // the marker was.
    answer.lines.push_back(line_at(output, at, next));
    at = next;
  }
  return answer;
}

}  // namespace muse_box
