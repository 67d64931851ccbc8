/*
 * Answers the page's commands about an agent's files: its branch, its HTML pages, workflow
 * scripts, attachments, media and file lists. The blocking functions defined here first take a
 * snapshot of the agent, work out its folder from that and then touch the disk; their result is an
 * error text, a value or, for some, no value. The async handlers read their arguments and hand a
 * body to texts_on_pool, which runs it with the state and those texts. The sync handlers get the
 * state themselves and answer on the calling thread, except for the branch, which moves on to the
 * pool. file_rows gives the dispatcher the table that ties names to handlers.
 */
#include "agents-plugin/page_commands/dispatch/gui/file_commands.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "agents-plugin/agent_browser/html_serve/app_places.hpp"
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"
#include "agents-plugin/agent_browser/media_serve/media_serve.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/file_listing/file_listing.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/agents/sessions/uploads/uploads.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/frame.hpp"
#include "agents-plugin/page_commands/dispatch/gui/pool_answer.hpp"
#include "agents-plugin/page_commands/dispatch/gui/reveal_body.hpp"
#include "agents-plugin/page_commands/dispatch/gui/view_rows.hpp"
#include "agents-plugin/page_commands/frame/reveal_path/user_path.hpp"
#include "engine/enginelog/escape.hpp"
#include "json/writer.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"
#include "runtime/blocking.hpp"

namespace gui {

namespace fs = std::filesystem;
using enginelog::value;

namespace {

// Reads a whole regular file. The flag is what tells an unreadable file from an empty one, since
// both give an empty string.
std::string fc_read_text(const fs::path& path, bool& ok) {
  auto read = kit::read_regular_file(path);
  ok = read.has_value();
  return ok ? std::move(*read) : std::string();
}

// True for one or more hex digits in either case. The length is not looked at, so commit ids of 40
// and of 64 digits both pass; empty text is not an id.
bool fc_hex(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

std::string_view fc_trim(std::string_view text) { return agents::clone::trim_white_space(text); }

// What HEAD says: a branch, detached (none), or nothing to say (fallback).
enum class HeadSays : std::uint8_t { branch, detached, unknown };

// Reads the HEAD file in a git directory without starting git, and sets the branch only when it
// returns HeadSays::branch. For example "ref: refs/heads/feature/x" loses "ref:" and the blank,
// then the 11 characters of "refs/heads/", which leaves "feature/x": slashes within a branch name
// stay.
HeadSays fc_head(const fs::path& git_dir, std::string& branch) {
  bool ok = false;
  const std::string text = fc_read_text(git_dir / "HEAD", ok);
  if (!ok) return HeadSays::unknown;
  // This and the ref below are views into text, so the branch is copied into its own string before
  // the function returns.
  const std::string_view head = fc_trim(text);
  if (head.starts_with("ref:")) {
    std::string_view ref = fc_trim(head.substr(4));
    if (ref.starts_with("refs/heads/")) {
      ref.remove_prefix(11);
    } else if (ref.starts_with("refs/")) {
      ref.remove_prefix(5);
    }
    if (ref.empty()) return HeadSays::unknown;
    branch = std::string(ref);
    return HeadSays::branch;
  }
  // A bare commit id is a detached HEAD, a definite answer. Other content is unknown, which sends
  // the caller on to git.
  return fc_hex(head) ? HeadSays::detached : HeadSays::unknown;
}

}  // namespace

// Finds the branch by walking up from start to the nearest .git and reading HEAD there; git itself
// runs only when those files give no clear answer. No value means that there is no repository
// above start, that HEAD is detached, or that git failed or ran out of time.
std::optional<std::string> branch_of(const fs::path& start, std::chrono::milliseconds git_limit) {
  std::optional<fs::path> git_dir;
  bool fallback = false;
  for (fs::path dir = start;;) {
    std::error_code ec;
    const fs::path dot_git = dir / ".git";
    const auto status = fs::status(dot_git, ec);
    // An error counts as no .git at this level, and the walk goes on to the parent.
    if (!ec && fs::exists(status)) {
      if (fs::is_directory(status)) {
        git_dir = dot_git;
      } else {
        bool ok = false;
        // In a linked worktree or a submodule .git is a file holding "gitdir: <path>". A relative
        // path counts from the folder that holds the file: "gitdir: ../main/.git/worktrees/x"
        // found in /w/x leads to /w/x/../main/.git/worktrees/x.
        const std::string text = fc_read_text(dot_git, ok);
        const std::string_view line = fc_trim(text);
        if (ok && line.starts_with("gitdir:")) {
          const fs::path named(std::string(fc_trim(line.substr(7))));
          git_dir = named.is_absolute() ? named : dir / named;
        } else {
          // Unreadable, or without the expected prefix: git is left to make sense of it.
          fallback = true;
        }
      }
      // The nearest .git ends the walk even when it could not be used; going further up might
      // report the branch of an enclosing repository.
      break;
    }
    const fs::path parent = dir.parent_path();
    // The root is its own parent, and a relative path of one part has an empty one. Either way
    // there is nothing left to climb, and without this test the loop would not end at the root.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
  if (!fallback && git_dir) {
    std::string branch;
    switch (fc_head(*git_dir, branch)) {
      case HeadSays::branch:
        return branch;
      case HeadSays::detached:
        return std::nullopt;
      // Leaves only the switch, so control falls through to the git call below.
      case HeadSays::unknown:
        break;
    }
  }
  subprocess::CaptureBudget budget = agents::clone::default_git_budget();
  // The caller's limit replaces the default time; the rest of the default budget stays.
  budget.timeout = git_limit;
  // Run from start and not from the directory found above, so git does its own search.
  auto out = agents::clone::git_stdout(start, {"rev-parse", "--abbrev-ref", "HEAD"}, budget);
  // For a detached HEAD git prints the word "HEAD" instead of a branch, which counts as none.
  if (!out || *out == "HEAD") return std::nullopt;
  return out;
}

// Picks the folder whose branch is asked for. An agent that works in place uses the project's own
// folder, even if a clone path is set; otherwise its clone is used. With neither there is no
// value, which is not an error: errors come only from the snapshot.
std::expected<std::optional<std::string>, std::string> branch_blocking(agents_plugin::AppState& state,
                                                                      std::string_view project_id,
                                                                      std::string_view agent_id,
                                                                      std::chrono::milliseconds git_limit) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  fs::path start;
  if (snap->agent.in_place) {
    start = snap->project_path;
  } else if (snap->agent.clone_path) {
    start = fs::path(*snap->agent.clone_path);
  } else {
    return std::nullopt;
  }
  return branch_of(start, git_limit);
}

// Gives one flag for each requested path, in the same order, so the page can match them by index.
std::expected<std::vector<bool>, std::string> paths_exist_blocking(agents_plugin::AppState& state,
                                                                   std::string_view project_id,
                                                                   std::string_view agent_id,
                                                                   const std::vector<std::string>& paths) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  // Sized and set to false up front, so that whatever is not checked below still has its place in
  // the answer.
  std::vector<bool> out(paths.size(), false);
  // The files of an agent with a host id are not looked up on this machine: all its flags stay
  // false.
  if (snap->agent.host_id) return out;
  auto cwd = spawn_cwd_for(snap->agent, snap->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const char* home = std::getenv("HOME");
  // An unset HOME becomes an empty path, as constructing a path from a null pointer is undefined.
  const fs::path home_dir(home != nullptr ? home : "");
  // Limits the disk work of one call. Paths beyond the first kPathsChecked are reported false
  // without a look: with three more than that, the last three are false whether or not they exist.
  for (std::size_t i = 0; i < paths.size() && i < kPathsChecked; ++i) {
    out[i] = reveal_path::resolve_user_path(*cwd, home_dir, paths[i]).has_value();
  }
  return out;
}

// Opens an agent's HTML file with the system's default application. A refusal passes its reason on
// to the page, while a failure to open keeps the detail in the log and answers with the fixed text
// "openFailed".
std::expected<void, std::string> open_html_blocking(agents_plugin::AppState& state, std::string_view project_id,
                                                    std::string_view agent_id, std::string_view path,
                                                    api::App& shell) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  const std::string agent = value(agent_id);
  const auto refused = [&](std::string reason) -> std::expected<void, std::string> {
    applog::info("gui.open_html", fmt::format("agent={} outcome=refused reason={}", agent, reason));
    return std::unexpected(std::move(reason));
  };
  if (snap->agent.host_id) return refused("remoteAgent");
  auto cwd = spawn_cwd_for(snap->agent, snap->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  // Yields either the file to open or the reason for refusing it, and that reason becomes the
  // command's error unchanged.
  auto target = resolve_html_target(*cwd, path);
  if (!target) return refused(std::move(target.error()));
  const auto failed = [&](std::string_view err) -> std::expected<void, std::string> {
    applog::warn("gui.open_html", fmt::format("agent={} outcome=failed err={}", agent, value(err)));
    return std::unexpected(std::string("openFailed"));
  };
  std::error_code ec;
  (void)fs::status(*target, ec);
  // The status call is made only for its error: a target that cannot be examined is reported as
  // failed before the desktop is asked to open it.
  if (ec) return failed(ec.message());
  // Opened with the default application of an HTML file (the browser).
  auto opened = shell.open_file(target->string());
  if (!opened) return failed(opened.error());
  applog::info("gui.open_html", fmt::format("agent={} outcome=opened", agent));
  return {};
}

// Returns the text of a workflow script that lies in the agent's folder. A script that is remote,
// outside the folder, too large or unreadable gives no value, so the page gets null; an error is
// kept for an agent or a folder that could not be worked out.
std::expected<std::optional<std::string>, std::string> workflow_script_blocking(agents_plugin::AppState& state,
                                                                                std::string_view project_id,
                                                                                std::string_view agent_id,
                                                                                std::string_view path) {
  auto snap = snapshot_agent(state, project_id, agent_id);
  if (!snap) return std::unexpected(std::move(snap.error()));
  if (snap->agent.host_id) {
    applog::debug("gui.workflow_script", fmt::format("agent={} outcome=skipped reason=remote", value(agent_id)));
    return std::nullopt;
  }
  auto cwd = spawn_cwd_for(snap->agent, snap->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const auto refused = [&]() -> std::expected<std::optional<std::string>, std::string> {
    applog::warn("gui.workflow_script", fmt::format("outcome=refused agent={}", value(agent_id)));
    return std::nullopt;
  };
  std::error_code ec;
  // Both sides are made canonical before they are compared, so symbolic links and ".." are already
  // resolved: with the root /w/a, the path /w/a/../b/s.js becomes /w/b/s.js and is refused.
  // canonical also fails for a path that does not exist.
  const fs::path root = fs::canonical(*cwd, ec);
  if (ec) return refused();
  const fs::path script = fs::canonical(fs::path(std::string(path)), ec);
  if (ec || !kit::lies_within(script.native(), root.native())) return refused();
  const auto status = fs::status(script, ec);
  if (ec || !fs::is_regular_file(status)) return refused();
  const auto size = fs::file_size(script, ec);
  // The size is checked before the read, so a huge file is not loaded just to be turned down. A
  // script of exactly kMaxWorkflowScriptBytes still passes.
  if (ec || size > kMaxWorkflowScriptBytes) return refused();
  bool ok = false;
  std::string text = fc_read_text(script, ok);
  // The text is going to be a JSON string, which has to be valid Unicode; other bytes give null
  // instead of altered text.
  if (!ok || !kit::valid_utf8(text)) return std::nullopt;
  return text;
}

namespace {

// Writes the entries as an array of objects with "path" and "isDir", in the order given; no
// entries give an empty array.
Written fc_files_json(const std::vector<ThreadFileEntry>& entries) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_array();
  for (const auto& e : entries) {
    w.begin_object();
    w.key("path");
    // File names on Linux are plain bytes and need not be UTF-8. Such a name is sent in its lossy
    // form, which is fit for display but may no longer name the file on disk.
    w.string(kit::valid_utf8(e.path) ? e.path : kit::lossy_utf8(e.path));
    w.key("isDir");
    w.boolean(e.is_dir);
    w.end_object();
  }
  w.end_array();
  return out;
}

// Maps the three outcomes to three answers: an error, null for no value, or a JSON string. A
// script that is an empty file stays an empty string and does not turn into null. The error has to
// be tested first, since there is no optional to look into otherwise.
Answer fc_optional_text(std::expected<std::optional<std::string>, std::string> got) {
  if (!got) return Answer::error(std::move(got.error()));
  if (!*got) return Answer::null();
  return Answer::written(json_string_response(**got));
}

struct FcListFiles {
  std::string project;
  std::string agent;
  std::string query;
  std::uint32_t limit = 0;
};
// Ties the argument names the page sends to the fields, whose types differ: three texts and a
// number. Commands that take texts alone need no such struct and use command_text_args.
constexpr auto kFcListFiles =
    arg_table(arg("projectId", &FcListFiles::project), arg("agentId", &FcListFiles::agent),
              arg("query", &FcListFiles::query), arg("limit", &FcListFiles::limit));

boost::asio::awaitable<void> fc_list_files(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_list_files";
  auto a = command_args(kCmd, inv, kFcListFiles);
  // Bad arguments end the command here without a further answer: command_args has already given
  // it.
  if (!a) co_return;
  // The body finds the texts by position, 0 project, 1 agent and 2 query, so this order and the
  // indexes below must change together.
  Texts texts{std::move(a->project), std::move(a->agent), std::move(a->query)};
  // The limit is no text and cannot travel in Texts, so the body carries its own copy.
  auto body = [limit = a->limit](agents_plugin::AppState& state, const Texts& texts) {
    auto files = list_thread_files(state, texts[0], texts[1], texts[2], limit);
    if (!files) return Answer::error(std::move(files.error()));
    return Answer::written(fc_files_json(*files));
  };
  co_await texts_on_pool(app, inv, kCmd, std::move(texts), std::move(body));
}

struct FcPathsExist {
  std::string project;
  std::string agent;
  std::vector<std::string> paths;
};
constexpr auto kFcPathsExist = arg_table(arg("projectId", &FcPathsExist::project),
                                           arg("agentId", &FcPathsExist::agent), arg("paths", &FcPathsExist::paths));

boost::asio::awaitable<void> fc_paths_exist(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_paths_exist";
  auto a = command_args(kCmd, inv, kFcPathsExist);
  if (!a) co_return;
  Texts texts{std::move(a->project), std::move(a->agent)};
  // The list of paths is moved into the body, as Texts holds just the two ids.
  auto body = [paths = std::move(a->paths)](agents_plugin::AppState& state, const Texts& texts) {
    auto found = paths_exist_blocking(state, texts[0], texts[1], paths);
    if (!found) return Answer::error(std::move(found.error()));
    // Plain booleans need no escaping, so the array is put together by hand: a found path and a
    // missing one give "[true,false]", and no paths give "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (i > 0) out += ',';
      out += (*found)[i] ? "true" : "false";
    }
    out += ']';
    return Answer::json(std::move(out));
  };
  co_await texts_on_pool(app, inv, kCmd, std::move(texts), std::move(body));
}

boost::asio::awaitable<void> fc_reveal_path(api::App& app, api::Invocation& inv) {
  // The app is captured by reference and used on the pool, so it has to outlive that work.
  auto body = [&app](agents_plugin::AppState& state, const Texts& texts) {
    auto shown = gui_reveal_path_blocking(state, texts[0], texts[1], texts[2], app);
    return shown ? Answer::null() : Answer::error(std::move(shown.error()));
  };
  // The order of these names sets the indexes the body uses: 0 project, 1 agent, 2 path.
  auto texts = command_text_args("gui_reveal_path", inv, {"projectId", "agentId", "path"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_reveal_path", std::move(*texts), std::move(body));
}

boost::asio::awaitable<void> fc_read_attachment(api::App& app, api::Invocation& inv) {
  auto body = [](agents_plugin::AppState& state, const Texts& texts) {
    auto bytes = read_uploaded_attachment(state, texts[0], texts[1], texts[2]);
    if (!bytes) return Answer::error(std::move(bytes.error()));
    // Answered as raw bytes and not as JSON, so an image or other binary file needs no text
    // encoding.
    return Answer::bytes(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
  };
  auto texts = command_text_args("gui_read_attachment", inv, {"projectId", "agentId", "path"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_read_attachment", std::move(*texts), std::move(body));
}

boost::asio::awaitable<void> fc_serve_html(api::App& app, api::Invocation& inv) {
  auto body = [&app](agents_plugin::AppState& state, const Texts& texts) {
    // The body runs off the calling thread, where the server is looked up for this app and state;
    // the page gets back the URL to load, not the HTML itself.
    auto url = html_serve::app_html_server(app, state)->serve_html(texts[0], texts[1], texts[2]);
    if (!url) return Answer::error(std::move(url.error()));
    return Answer::written(json_string_response(*url));
  };
  auto texts = command_text_args("gui_serve_html", inv, {"projectId", "agentId", "path"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_serve_html", std::move(*texts), std::move(body));
}

boost::asio::awaitable<void> fc_allow_media(api::App& app, api::Invocation& inv) {
  // The state goes unnamed because allow_media works from the app and the three texts; the
  // parameter remains since texts_on_pool passes one to the body.
  auto body = [&app](agents_plugin::AppState&, const Texts& texts) {
    auto path = media_serve::allow_media(app, texts[0], texts[1], texts[2]);
    if (!path) return Answer::error(std::move(path.error()));
    return Answer::written(json_string_response(*path));
  };
  auto texts = command_text_args("gui_allow_media", inv, {"projectId", "agentId", "path"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_allow_media", std::move(*texts), std::move(body));
}

// Does its work on the calling thread and has answered when it returns. It therefore fetches the
// state itself, which the async handlers leave to texts_on_pool.
void fc_open_html(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_open_html";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto texts = command_text_args(kCmd, inv, {"projectId", "agentId", "path"});
  if (!texts) return;
  auto opened = open_html_blocking(*state, (*texts)[0], (*texts)[1], (*texts)[2], app);
  // Returning here keeps the null below from being sent as a second answer.
  if (!opened) return inv.resolver.error(std::move(opened.error()));
  inv.resolver.null();
}

void fc_workflow_script(api::App& app, api::Invocation& inv) {
  static constexpr std::string_view kCmd = "gui_workflow_script";
  const auto state = command_state(app, inv);
  if (!state) return;
  auto texts = command_text_args(kCmd, inv, {"projectId", "agentId", "path"});
  if (!texts) return;
  // Runs the read on the calling thread, where the size limit keeps it short, and delivers an
  // error, null or the text.
  fc_optional_text(workflow_script_blocking(*state, (*texts)[0], (*texts)[1], (*texts)[2])).deliver(inv.resolver);
}

// git may take long: the answer is worked out on the blocking pool, so the
// thread that delivers the page's commands stays free.
boost::asio::awaitable<void> fc_branch_on_pool(api::App& app, api::Invocation& inv) {
  auto body = [](agents_plugin::AppState& state, const Texts& texts) {
    return fc_optional_text(branch_blocking(state, texts[0], texts[1]));
  };
  auto texts = command_text_args("gui_branch", inv, {"projectId", "agentId"});
  if (!texts) co_return;
  co_await texts_on_pool(app, inv, "gui_branch", std::move(*texts), std::move(body));
}

// A sync row whose work is done elsewhere: the state is checked on the calling thread, so a
// missing one ends the command at once, and the rest runs as a coroutine. After the move the
// invocation belongs to that coroutine and must not be touched here.
void fc_branch(api::App& app, api::Invocation& inv) {
  if (!command_state(app, inv)) return;
  spawn_async(app, std::move(inv), &fc_branch_on_pool);
}

// The third column holds the sync handler and the fourth the async one; the column that does not
// fit the arm is null. Names and arms must agree with the dispatcher's table.
constexpr CommandRow kFileRows[] = {
    {"gui_open_html", ArmKind::sync, &fc_open_html, nullptr},
    {"gui_branch", ArmKind::sync, &fc_branch, nullptr},
    {"gui_workflow_script", ArmKind::sync, &fc_workflow_script, nullptr},
    {"gui_list_files", ArmKind::async, nullptr, &fc_list_files},
    {"gui_paths_exist", ArmKind::async, nullptr, &fc_paths_exist},
    {"gui_reveal_path", ArmKind::async, nullptr, &fc_reveal_path},
    {"gui_read_attachment", ArmKind::async, nullptr, &fc_read_attachment},
    {"gui_serve_html", ArmKind::async, nullptr, &fc_serve_html},
    {"gui_allow_media", ArmKind::async, nullptr, &fc_allow_media},
};

}  // namespace

// A view of a constant table that lasts as long as the program, so the caller may keep it.
std::span<const CommandRow> file_rows() { return kFileRows; }

}  // namespace gui
