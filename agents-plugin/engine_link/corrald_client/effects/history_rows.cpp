/*
 * Turns one reported provider session into a history row, or into nothing when the session belongs
 * to no project. history_row first settles the project, by an exact path match for local sessions
 * or else by reading the id out of a clone path, and gives up there if neither works. Only then
 * does it look up names, the agent that still holds the session, the state and the title. The
 * lookups are linear scans in which the first match wins. to_json writes the finished row and
 * reads nothing else.
 */
#include "agents-plugin/engine_link/corrald_client/effects/history_rows.hpp"

#include <algorithm>
#include <filesystem>

#include "json/writer.hpp"
#include "kit/path_within.hpp"

namespace corrald_client {

namespace {

namespace fs = std::filesystem;

// Strips only the six ASCII blanks; a no-break space stays. The result is a view into the caller's
// text, so it must not outlive that text.
std::string_view hr_trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// A value of blanks comes back as a present but empty string, not as none, so callers test both
// presence and emptiness.
std::optional<std::string> hr_trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string(hr_trim(*s));
}

// The first `n` characters (Unicode scalars) of UTF-8 text.
std::string hr_first_chars(std::string_view s, std::size_t n) {
  // Counts a lead byte and then swallows its continuation bytes (10xxxxxx), so the cut never falls
  // inside a character. For a two-byte, a three-byte and a one-byte character with n = 2, i goes
  // 0, 2, 5 and five bytes are kept. Text shorter than n comes back whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

// The plain names of `cwd` after `root`, when `cwd` lies below it.
std::optional<std::vector<std::string>> hr_below(const std::string& root, const std::string& cwd) {
  const auto below = kit::plain_names_below(cwd, root);
  if (!below) return std::nullopt;
  return std::vector<std::string>(below->begin(), below->end());
}

// A present but empty string is written as "", so a reader can tell it from an absent value, which
// becomes null.
void hr_opt(json::Writer<json::StringSink>& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

}  // namespace

// Case matters and the whole text must match: "codex 12" passes, while "Codex 12", "codex 1a" and
// "codex 12 b" do not.
bool is_default_agent_label(std::string_view text) {
  for (std::string_view word : {"claude", "codex", "agent", "muse"}) {
    // The + 2 asks for the space and at least one digit. Without it "codex " would leave an empty
    // digit string, which all_of accepts.
    if (text.size() < word.size() + 2 || !text.starts_with(word) || text[word.size()] != ' ') continue;
    const std::string_view digits = text.substr(word.size() + 1);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

std::optional<HistoryRow> history_row(const HistorySource& source, const HistoryWorkspace& ws,
                                      const protocol::HistorySession& session, bool offline) {
  static const std::vector<workspace::Project> kNoProjects;
  static const std::vector<workspace::Host> kNoHosts;
  const auto& projects = ws.projects ? *ws.projects : kNoProjects;
  const auto& hosts = ws.hosts ? *ws.hosts : kNoHosts;

  // The project.
  std::optional<std::string> project_id;
  // Project paths are compared only for sessions of this computer, since the same path on a remote
  // host names a different directory.
  if (!source.host_id) {
    for (const workspace::Project& p : projects) {
      if (kit::same_path_as_written(p.path, session.cwd)) {
        project_id = p.id;
        break;
      }
    }
  }
  // No project path matched, so the id has to come from the clone directory that holds cwd.
  // Without a known clones root the session cannot be placed and gets no row.
  if (!project_id) {
    std::optional<std::string> root;
    if (source.host_id) {
      if (source.remote_base_root) root = (fs::path(*source.remote_base_root) / "clones").string();
    } else {
      root = ws.local_clones_root;
    }
    if (!root) return std::nullopt;
    const auto rest = hr_below(*root, session.cwd);
    // Two names are needed, the project folder and the agent folder below it; a session started in
    // the project folder itself gets no row.
    if (!rest || rest->size() < 2) return std::nullopt;
    const std::string& first = (*rest)[0];
    // a local clone folder is "<name>-<project id>"; a remote host's is the
    // project id itself (<base>/clones/<project id>/<agent id>)
    std::string id = first;
    if (!source.host_id) {
      // The last dash is the separator because the name part may hold dashes itself: "my-app-p7"
      // gives the id "p7".
      const auto dash = first.rfind('-');
      if (dash == std::string::npos) return std::nullopt;
      id = first.substr(dash + 1);
    }
    // The emptiness test is needed because all_of is true for an empty range, as for a folder
    // named "app-". Ids outside ASCII letters and digits are refused, so unrelated folders under
    // the root do not become projects.
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        })) {
      return std::nullopt;
    }
    project_id = std::move(id);
  }

  HistoryRow row;
  row.session_id = session.session_id;
  row.host_id = source.host_id;
  if (source.host_id) {
    for (const workspace::Host& h : hosts) {
      if (h.id != *source.host_id) continue;
      // A blank label gives way to the alias, while any other label is kept untrimmed. If the host
      // is not in the list, host_name stays absent.
      row.host_name = hr_trim(h.label).empty() ? h.alias : h.label;
      break;
    }
  }
  row.project_id = project_id;
  // Stays null when the clone's project is no longer in the list. The row then keeps the id taken
  // from the path, has no name, and can be marked projectRemoved.
  const workspace::Project* project = nullptr;
  for (const workspace::Project& p : projects) {
    if (p.id == *project_id) {
      project = &p;
      break;
    }
  }
  if (project) row.project_name = project->name;

  // Searches the agents of all projects, not just the row's own. The host must match as well, with
  // absent on both sides meaning this computer. An earlier session in an agent's history counts as
  // held, just like its current one.
  for (const workspace::Project& p : projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.host_id != source.host_id) continue;
      const bool holds = a.claude_session_id == session.session_id ||
                         std::find(a.session_history.begin(), a.session_history.end(), session.session_id) !=
                             a.session_history.end();
      if (holds) {
        row.open_agent_id = a.id;
        break;
      }
    }
    if (row.open_agent_id) break;
  }
  // Offline outranks the other states, yet open_agent_id stays filled, so a row can be hostOffline
  // and still name its agent.
  if (offline) {
    row.state = "hostOffline";
  } else if (!project) {
    row.state = "projectRemoved";
  } else {
    row.state = row.open_agent_id ? "open" : "closed";
  }

  const auto t = hr_trimmed(session.title);
  const auto a = hr_trimmed(session.ai_title);
  const auto p = hr_trimmed(session.first_prompt);
  const auto s = hr_trimmed(session.snippet);
  // A default label says nothing about the conversation, so it is stored apart and passed over as
  // a title while something better exists. With title "codex 3" and AI title "Fix login", the row
  // shows "Fix login" and keeps "codex 3" as default_label.
  const bool t_default = t && !t->empty() && is_default_agent_label(*t);
  if (t_default) row.default_label = *t;
  std::optional<std::string> primary;
  if (t && !t->empty() && !t_default) {
    primary = *t;
  } else if (a && !a->empty()) {
    primary = *a;
  }
  // Order of preference: own title, AI title, first prompt, snippet, default label, session id.
  // Prompt and snippet are cut to 60 characters without an ellipsis; titles are not cut. The
  // session id comes last, when every text is absent or blank.
  if (primary) {
    row.display_title = *primary;
  } else if (p && !p->empty()) {
    row.display_title = hr_first_chars(*p, 60);
  } else if (s && !s->empty()) {
    row.display_title = hr_first_chars(*s, 60);
  } else if (t && !t->empty()) {
    row.display_title = *t;
  } else {
    row.display_title = session.session_id;
  }
  row.branch = session.branch;
  row.last_at = session.last_at;
  // The snippet is passed on as reported; only the copy used for the title was trimmed and cut.
  row.snippet = session.snippet;
  row.matched_in = session.matched_in;
  return row;
}

std::string HistoryRow::to_json() const {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("sessionId");
  w.string(session_id);
  hr_opt(w, "hostId", host_id);
  hr_opt(w, "hostName", host_name);
  hr_opt(w, "projectId", project_id);
  hr_opt(w, "projectName", project_name);
  w.key("displayTitle");
  w.string(display_title);
  hr_opt(w, "defaultLabel", default_label);
  hr_opt(w, "branch", branch);
  w.key("lastAt");
  w.i64(last_at);
  hr_opt(w, "snippet", snippet);
  hr_opt(w, "matchedIn", matched_in);
  w.key("state");
  w.string(state);
  hr_opt(w, "openAgentId", open_agent_id);
  w.end_object();
  return out;
}

}  // namespace corrald_client
