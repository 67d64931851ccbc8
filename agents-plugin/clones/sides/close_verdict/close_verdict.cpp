#include "agents-plugin/clones/sides/close_verdict/close_verdict.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "agents-plugin/clones/paths/scan_steps/scan_steps.hpp"
#include "json/buffered.hpp"
#include "json/reader.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {

subprocess::CaptureBudget close_network_budget() {
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(5);
  budget.grace = std::chrono::seconds(1);
  budget.stdout_cap = std::size_t{8} << 20;
  budget.stderr_cap = std::size_t{8} << 20;
  return budget;
}

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCvChunk = 65536;
constexpr std::size_t kCvMaxAncestryHeads = 20;

// The pieces of `bytes` between NUL bytes, empty pieces skipped.
std::set<std::string> cv_split_nul(std::string_view bytes) {
  std::set<std::string> out;
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const std::string_view piece = bytes.substr(0, nul);
    if (!piece.empty()) out.emplace(piece);
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

// `git -C <dir> <args>` printing NUL-separated paths, as a set of their exact
// bytes (no UTF-8 repair: the names are joined under a root again); none
// when git failed.
std::optional<std::set<std::string>> cv_git_paths(const fs::path& dir, const std::vector<std::string>& args) {
  const auto run = git_output_c_locale(dir, args);
  if (!run || !run->status.success()) return std::nullopt;
  return cv_split_nul(run->stdout_bytes);
}

void cv_drop_clutter(std::set<std::string>& paths) {
  std::erase_if(paths, [](const std::string& p) { return is_os_junk_file(p); });
}

// Whether some line of `text` holds more than white space.
bool cv_has_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (!trim_white_space(text.substr(0, nl)).empty()) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// ---- one tracked path, compared in both trees -----------------------------

class CvFd {
 public:
  explicit CvFd(int fd) : fd_(fd) {}
  CvFd(const CvFd&) = delete;
  CvFd& operator=(const CvFd&) = delete;
  ~CvFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Whether two status records describe the same unchanged file.
bool cv_same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::optional<std::string> cv_link_text(const char* path) {
  std::string text(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path, text.data(), text.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < text.size()) {
      text.resize(static_cast<std::size_t>(n));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

struct CvBuffers {
  std::array<char, kCvChunk> a;
  std::array<char, kCvChunk> b;
};

// Whether `c` and `p` are the same file to a reader: both links with equal
// texts or neither a link, equal executable bits when `compare_mode`, and
// equal bytes, neither changing while it is read (status before opening,
// of the open file, and after reading all agree). Exactly the size the status
// gave is read: a file that grew or shrank meanwhile has a new status.
bool cv_identical(const fs::path& c, const fs::path& p, bool compare_mode, CvBuffers& buf) {
  struct stat cs{};
  struct stat ps{};
  if (::lstat(c.c_str(), &cs) != 0 || ::lstat(p.c_str(), &ps) != 0) return false;
  if (S_ISLNK(cs.st_mode) != S_ISLNK(ps.st_mode)) return false;
  if (S_ISLNK(cs.st_mode)) {
    const auto ct = cv_link_text(c.c_str());
    const auto pt = cv_link_text(p.c_str());
    if (!ct || !pt || fs::path(*ct) != fs::path(*pt)) return false;
    // The targets are compared from here on.
    if (::stat(c.c_str(), &cs) != 0 || ::stat(p.c_str(), &ps) != 0) return false;
  } else if (compare_mode && S_ISREG(cs.st_mode) && S_ISREG(ps.st_mode) &&
             (cs.st_mode & S_IXUSR) != (ps.st_mode & S_IXUSR)) {
    return false;
  }
  if (cs.st_size != ps.st_size) return false;
  if (cs.st_dev == ps.st_dev && cs.st_ino == ps.st_ino) return true;
  if (!S_ISREG(cs.st_mode) || !S_ISREG(ps.st_mode)) return false;  // bytes are compared of files only

  const CvFd cf(::open(c.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (cf.get() < 0) return false;
  const CvFd pf(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (pf.get() < 0) return false;
  struct stat co{};
  struct stat po{};
  if (::fstat(cf.get(), &co) != 0 || ::fstat(pf.get(), &po) != 0) return false;
  if (!cv_same_state(co, cs) || !cv_same_state(po, ps)) return false;

  const auto size = static_cast<std::uint64_t>(cs.st_size);
  std::uint64_t total = 0;
  while (total < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - total, buf.a.size()));
    const ssize_t na = kit::read_full(cf.get(), buf.a.data(), want);
    const ssize_t nb = kit::read_full(pf.get(), buf.b.data(), want);
    if (na < 0 || nb < 0 || na != nb || na == 0) return false;
    if (std::memcmp(buf.a.data(), buf.b.data(), static_cast<std::size_t>(na)) != 0) return false;
    total += static_cast<std::uint64_t>(na);
  }
  if (::fstat(cf.get(), &co) != 0 || ::fstat(pf.get(), &po) != 0) return false;
  return cv_same_state(co, cs) && cv_same_state(po, ps);
}

// Runs each task on a thread of its own (in the caller's thread when the
// system gives none), under the caller's run deadline, and waits for all of
// them.
void cv_run_all(std::span<const std::function<void()>> tasks) {
  std::vector<std::thread> threads;
  threads.reserve(tasks.size());
  const auto deadline = subprocess::ThreadDeadline::current();
  for (const std::function<void()>& task : tasks) {
    try {
      threads.emplace_back([&task, deadline] {
        const subprocess::ThreadDeadline scope(deadline);
        task();
      });
    } catch (const std::system_error&) {
      task();
    }
  }
  for (std::thread& t : threads) t.join();
}

// Files compared by one worker at a time.
constexpr std::size_t kCvBatch = 64;
constexpr unsigned kCvMaxWorkers = 8;

// Whether every path is identical in both trees; the workers stop at the
// first difference.
bool cv_all_identical(const std::vector<const std::string*>& paths, const fs::path& clone, const fs::path& project,
                      bool compare_mode) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> differ{false};
  const auto work = [&] {
    auto buf = std::make_unique<CvBuffers>();
    for (;;) {
      const std::size_t from = next.fetch_add(kCvBatch, std::memory_order_relaxed);
      if (from >= paths.size()) return;
      const std::size_t to = std::min(paths.size(), from + kCvBatch);
      for (std::size_t i = from; i < to; ++i) {
        if (differ.load(std::memory_order_relaxed)) return;
        if (!cv_identical(clone / *paths[i], project / *paths[i], compare_mode, *buf)) {
          differ.store(true, std::memory_order_relaxed);
          return;
        }
      }
    }
  };
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t workers =
      std::min<std::size_t>({kCvMaxWorkers, cores, (paths.size() + kCvBatch - 1) / kCvBatch});
  if (workers <= 1) {
    work();
  } else {
    const std::vector<std::function<void()>> tasks(workers, work);
    cv_run_all(tasks);
  }
  return !differ.load();
}

const std::vector<std::string> kCvTracked = {"ls-files", "-z"};
const std::vector<std::string> kCvUntracked = {"ls-files", "--others", "--exclude-standard", "-z"};

// The tracked paths of clone C and project P, and C's core.fileMode; none
// where git failed.
struct CvTracked {
  std::optional<std::set<std::string>> in_clone;
  std::optional<std::set<std::string>> in_project;
  std::optional<std::string> file_mode;
};

CvTracked cv_tracked(const fs::path& clone, const fs::path& project) {
  CvTracked out;
  const std::function<void()> listings[] = {
      [&] { out.in_clone = cv_git_paths(clone, kCvTracked); },
      [&] { out.in_project = cv_git_paths(project, kCvTracked); },
      [&] { out.file_mode = git_stdout(clone, {"config", "--bool", "--get", "core.fileMode"}); },
  };
  cv_run_all(listings);
  return out;
}

// Whether C and P track the same paths, OS clutter left out (and dropped).
bool cv_same_tracked_paths(CvTracked& tracked) {
  if (!tracked.in_clone || !tracked.in_project) return false;
  cv_drop_clutter(*tracked.in_clone);
  cv_drop_clutter(*tracked.in_project);
  return *tracked.in_clone == *tracked.in_project;
}

// Whether each of the tracked paths that C and P share is identical in both,
// executable bits compared unless C's core.fileMode is false.
bool cv_tracked_identical(const CvTracked& tracked, const fs::path& clone, const fs::path& project) {
  const bool compare_mode = !(tracked.file_mode && *tracked.file_mode == "false");
  std::vector<const std::string*> paths;
  paths.reserve(tracked.in_clone->size());
  for (const std::string& rel : *tracked.in_clone) paths.push_back(&rel);
  return cv_all_identical(paths, clone, project, compare_mode);
}

// Whether every untracked path of the clone that is neither OS clutter nor
// matched by the patterns is untracked in the project too (names only).
bool cv_untracked_covered(const std::optional<std::set<std::string>>& in_clone,
                          const std::optional<std::set<std::string>>& in_project,
                          std::span<const std::string> patterns) {
  if (!in_clone || !in_project) return false;
  const std::set<std::string> clone_left = meaningful_untracked(*in_clone, patterns);
  const std::set<std::string> project_left = meaningful_untracked(*in_project, patterns);
  return std::includes(project_left.begin(), project_left.end(), clone_left.begin(), clone_left.end());
}

// ---- git state ------------------------------------------------------------

bool cv_dirty(const fs::path& repo) {
  const auto status = git_stdout_raw(repo, {"status", "--porcelain"});
  return !status || !porcelain_is_clean(*status);
}

std::optional<std::string> cv_upstream(const fs::path& repo) {
  return git_stdout(repo, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
}

std::optional<std::string> cv_current_branch(const fs::path& repo) {
  auto head = git_stdout(repo, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!head || *head == "HEAD") return std::nullopt;
  return head;
}

bool cv_has_origin(const fs::path& repo) { return git_stdout(repo, {"remote", "get-url", "origin"}).has_value(); }

// Whether `gh` lists an open pull request whose head is `branch`.
bool cv_open_pr(const fs::path& clone, const std::string& branch, const CloseVerdictOptions& options) {
  spawn_gate::Command command = spawn_gate::command("gh");
  command.args({"pr", "list", "--head", branch, "--state", "open", "--json", "url"}).current_dir(clone.native());
  const auto run = subprocess::capture_until(command, std::nullopt, options.network);
  if (!run || run->stdout_truncated || !run->status.success()) return false;
  json::Arena arena;
  const auto doc = json::read_document(run->stdout_bytes, arena);
  return doc && doc->kind() == json::Kind::array && !doc->items().empty();
}

// The git directory of nested repository `repo` when it resolves to a real
// folder; none when the test cannot be made.
std::optional<fs::path> cv_real_git_dir(const fs::path& repo) {
  std::error_code ec;
  const fs::path dot_git = repo / ".git";
  const fs::file_status st = fs::symlink_status(dot_git, ec);
  if (ec) return std::nullopt;
  fs::path git_dir = dot_git;
  if (st.type() == fs::file_type::regular) {
    const CvFd fd(::open(dot_git.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t n = kit::read_full(fd.get(), chunk.data(), chunk.size());
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      text.append(chunk.data(), static_cast<std::size_t>(n));
      if (text.size() > (std::size_t{1} << 20)) return std::nullopt;  // no pointer file is that large
    }
    std::string_view body = trim_white_space(text);
    constexpr std::string_view kPrefix = "gitdir:";
    if (!body.starts_with(kPrefix)) return std::nullopt;
    body = trim_white_space(body.substr(kPrefix.size()));
    if (body.empty()) return std::nullopt;
    git_dir = repo / fs::path(std::string(body));
  }
  fs::path real = fs::canonical(git_dir, ec);
  if (ec) return std::nullopt;
  if (!fs::is_directory(real, ec) || ec) return std::nullopt;
  return real;
}

bool cv_nested_unsafe(const fs::path& repo, const std::optional<fs::path>& real_clone,
                      const CloseVerdictOptions& options) {
  if (cv_dirty(repo)) return true;
  if (real_clone) {
    if (const auto git_dir = cv_real_git_dir(repo); git_dir && !kit::lies_within(git_dir->native(), real_clone->native())) return false;
  }
  if (!git_stdout(repo, {"rev-parse", "--verify", "HEAD"})) return false;
  if (!cv_upstream(repo)) return true;
  if (const auto ahead = git_stdout_raw(repo, {"rev-list", "@{u}..HEAD"}); ahead && !cv_has_nonblank_line(*ahead))
    return false;
  return !head_on_origin(repo, options);
}

}  // namespace

bool porcelain_is_clean(std::string_view porcelain) {
  while (!porcelain.empty()) {
    const std::size_t nl = porcelain.find('\n');
    const std::string_view line = porcelain.substr(0, nl);
    porcelain = nl == std::string_view::npos ? std::string_view{} : porcelain.substr(nl + 1);
    if (trim_white_space(line).empty()) continue;
    std::string_view path = line.size() > 3 ? trim_white_space(line.substr(3)) : std::string_view{};
    if (const std::size_t arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (path.empty() || !is_os_junk_file(path)) return false;
  }
  return true;
}

std::vector<std::string> changed_tracked_files(std::string_view porcelain) {
  std::vector<std::string> out;
  while (!porcelain.empty()) {
    const std::size_t nl = porcelain.find('\n');
    const std::string_view line = porcelain.substr(0, nl);
    porcelain = nl == std::string_view::npos ? std::string_view{} : porcelain.substr(nl + 1);
    if (line.size() <= 3 || line.starts_with("??") || line.starts_with("!!")) continue;
    std::string_view path = trim_white_space(line.substr(3));
    if (const std::size_t arrow = path.find(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (!path.empty() && !is_os_junk_file(path)) out.emplace_back(path);
  }
  return out;
}

bool head_on_origin(const fs::path& repo, const CloseVerdictOptions& options) {
  const auto head = git_stdout(repo, {"rev-parse", "HEAD"});
  if (!head) return false;
  spawn_gate::Command command = git_remote_command(repo, {"ls-remote", "--heads", "origin"});
  command.env("GIT_TERMINAL_PROMPT", "0");
  const auto run = subprocess::capture_until(command, std::nullopt, options.network);
  if (!run || run->stdout_truncated || !run->status.success()) return false;

  const std::vector<std::string> heads = object_ids(run->stdout_bytes);
  if (std::find(heads.begin(), heads.end(), *head) != heads.end()) return true;
  const std::size_t tried = std::min(heads.size(), kCvMaxAncestryHeads);
  for (std::size_t i = 0; i < tried; ++i) {
    if (git_ok(repo, {"merge-base", "--is-ancestor", "HEAD", heads[i]})) return true;
  }
  return false;
}

std::vector<std::string> unsafe_nested_repos(const fs::path& clone, const CloseVerdictOptions& options) {
  std::error_code ec;
  std::optional<fs::path> real_clone = fs::canonical(clone, ec);
  if (ec) real_clone.reset();
  std::vector<std::string> out;
  for (const fs::path& repo : find_nested_repos(clone)) {
    if (!cv_nested_unsafe(repo, real_clone, options)) continue;
    fs::path rel = repo.lexically_relative(clone);
    if (rel.empty()) rel = repo;
    out.push_back(kit::lossy_utf8(rel.native()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

CloseVerdict assess_close_verdict(const fs::path& clone, const std::optional<fs::path>& project,
                                  std::span<const std::string> promote_ignore, const CloseVerdictOptions& options) {
  if (!has_git_entry(clone)) return {CloseCase{CloseCase::OnlyLocal{}}, false};

  // The tracked listings come first, alone (git reads the index faster with
  // nothing walking the tree beside it); then the tracked files are compared
  // while git walks both trees for untracked ones and the nested
  // repositories are looked at.
  std::vector<std::string> unsafe;
  CvTracked tracked;
  if (project && has_git_entry(*project)) tracked = cv_tracked(clone, *project);
  if (project && cv_same_tracked_paths(tracked)) {
    bool tracked_same = false;
    std::optional<std::set<std::string>> clone_untracked;
    std::optional<std::set<std::string>> project_untracked;
    const std::function<void()> tasks[] = {
        [&] { tracked_same = cv_tracked_identical(tracked, clone, *project); },
        [&] { clone_untracked = cv_git_paths(clone, kCvUntracked); },
        [&] { project_untracked = cv_git_paths(*project, kCvUntracked); },
        [&] { unsafe = unsafe_nested_repos(clone, options); },
    };
    cv_run_all(tasks);
    if (unsafe.empty() && tracked_same && cv_untracked_covered(clone_untracked, project_untracked, promote_ignore))
      return {CloseCase{CloseCase::NoWork{}}, false};
  } else {
    unsafe = unsafe_nested_repos(clone, options);
  }

  const bool dirty = cv_dirty(clone);
  const bool upstream = cv_upstream(clone).has_value();
  bool could_not_verify = false;
  bool ahead = false;
  if (upstream) {
    if (const auto listed = git_stdout_raw(clone, {"rev-list", "@{u}..HEAD"}); !listed) {
      applog::warn("close_assessment.push_unverified", "reason=revListFailed outcome=onlyLocal");
      could_not_verify = true;
    } else if (cv_has_nonblank_line(*listed)) {
      ahead = !head_on_origin(clone, options);
    }
  }
  if (!unsafe.empty() || dirty || !upstream || could_not_verify || ahead)
    return {CloseCase{CloseCase::OnlyLocal{cv_has_origin(clone), dirty, ahead}}, could_not_verify};

  if (const auto base = default_branch(clone)) {
    const std::string base_ref = cv_has_origin(clone) ? "origin/" + *base : *base;
    if (git_ok(clone, {"merge-base", "--is-ancestor", "HEAD", base_ref})) return {CloseCase{CloseCase::Landed{}}, false};
  }
  const auto branch = cv_current_branch(clone);
  if (branch && cv_open_pr(clone, *branch, options)) return {CloseCase{CloseCase::Landed{}}, false};
  return {CloseCase{CloseCase::PushedNoPr{branch.value_or(std::string())}}, false};
}

}  // namespace agents::clone
