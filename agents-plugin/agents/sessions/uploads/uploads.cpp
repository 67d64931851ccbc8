/*
 * Sends a composer's files to the engine client of the agent's host, and reads a stored one back.
 * A read takes the agent's snapshot, derives its working directory, and admits the path by
 * comparing bytes before the file is opened. An admitted path then goes either through folder
 * descriptors opened one below the other, or through a shell script run on the host; both refuse
 * links and cap the size. The outcome is logged with the time the read took. The UTF-8 helpers
 * serve the naming of uploads and need valid text.
 */
#include "agents-plugin/agents/sessions/uploads/uploads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/agents/hosts/session_hosts/host_script.hpp"
#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/upload_name.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace gui {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Outermost folder first: read_local opens them in this order, and the script takes its number of
// parent checks from the array's size. admitted_remote spells the same names out, so a change here
// must be made there too.
constexpr std::string_view kPastedDirs[] = {".git", "vantory-pasted-images"};
constexpr std::string_view kNotAnUpload = "notAnUpload";
constexpr std::string_view kUnreadable = "attachmentUnreadable";
constexpr std::string_view kTooLarge = "attachmentTooLarge";

// One UTF-8 code point starting at `at` (the text is valid UTF-8).
std::size_t up_point_len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}
// Joins the payload bits of the lead byte with six from each byte after it, without checking that
// those bytes exist. For E3 80 80 the parts are 0x3 << 12, 0 and 0, which gives U+3000.
char32_t up_decode(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}
bool up_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Walks once over the points: `begin` moves on while nothing but space has been met, and
// `last_kept_end` marks the end of the latest point that is not space. For "  a b " the result
// runs from 2 to 5, with the inner space kept.
std::string up_trim(std::string_view s) {
  std::size_t begin = 0;
  std::size_t last_kept_end = 0;
  bool leading = true;
  for (std::size_t at = 0; at < s.size();) {
    const std::size_t len = up_point_len(static_cast<unsigned char>(s[at]));
    const bool space = up_space(up_decode(s, at, len));
    if (leading && space) begin = at + len;
    if (!space) {
      leading = false;
      last_kept_end = at + len;
    }
    at += len;
  }
  // With nothing but space, `last_kept_end` is still 0 while `begin` has reached the end, so
  // taking `begin` gives length 0 instead of a wrapped-around one.
  const std::size_t end = leading ? begin : last_kept_end;
  return std::string(s.substr(begin, end - begin));
}

int up_open(int dir, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir, name, flags);
  while (fd < 0 && errno == EINTR);
  return fd;
}


// ELOOP and ENOTDIR are what a no-follow open reports for a link or for something that is not a
// folder, so the path is no stored upload. Other errors, such as ENOENT for a missing file, only
// say that it could not be read.
std::string up_open_error() { return std::string(errno == ENOTDIR || errno == ELOOP ? kNotAnUpload : kUnreadable); }

// Opens every folder relative to its parent without following a link.
Service<std::string> read_local(const fs::path& cwd, const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty()) return std::unexpected(std::string(kNotAnUpload));
  // The working directory itself may be reached through links; the no-follow rule starts with the
  // folders below it. O_NOFOLLOW guards just the last component of a path, which is why the walk
  // opens one name at a time against the parent's descriptor.
  auto dir = std::make_unique<kit::Fd>(up_open(AT_FDCWD, cwd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir->get() < 0) return std::unexpected(std::string(kUnreadable));
  for (const std::string_view part : kPastedDirs) {
    auto next = std::make_unique<kit::Fd>(
        up_open(dir->get(), std::string(part).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next->get() < 0) return std::unexpected(up_open_error());
    dir = std::move(next);
  }
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the check for a regular
  // file then turns it away.
  kit::Fd file(up_open(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  dir.reset();
  if (file.get() < 0) return std::unexpected(up_open_error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(std::string(kUnreadable));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAnUpload));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes) return std::unexpected(std::string(kTooLarge));
  std::string bytes;
  // Room for one byte past the cap: the size from fstat is out of date if the file grows
  // meanwhile, and a read of 33554433 bytes shows that.
  bytes.resize(kMaxAttachmentBytes + 1);
  const ssize_t read = kit::read_full(file.get(), bytes.data(), bytes.size());
  if (read < 0) return std::unexpected(std::string(kUnreadable));
  const auto have = static_cast<std::size_t>(read);
  if (have > kMaxAttachmentBytes) return std::unexpected(std::string(kTooLarge));
  bytes.resize(have);
  return bytes;
}

// Checks the two folders above the file and the file itself, none a link,
// its size, then prints at most one byte more than the cap.
std::string remote_read_script() {
  // The loop climbs from the file: the first round tests the pasted-images folder, the second
  // `.git`. Exit code 3 stands for a wrong kind of file and 4 for one over the cap, which
  // read_remote maps back to error names. A missing file fails the `-f` test and so also ends with
  // 3, unlike the local read, which reports it as unreadable.
  return fmt::format(
      "p=$1\n"
      "d=${{p%/*}}\n"
      "i=0\n"
      "while [ \"$i\" -lt {} ]; do\n"
      "  [ -d \"$d\" ] && [ ! -L \"$d\" ] || exit {}\n"
      "  d=${{d%/*}}\n"
      "  i=$((i+1))\n"
      "done\n"
      "[ -f \"$p\" ] && [ ! -L \"$p\" ] || exit {}\n"
      "[ \"$(wc -c < \"$p\")\" -le {} ] || exit {}\n"
      "exec head -c {} -- \"$p\"\n",
      std::size(kPastedDirs), 3, 3, kMaxAttachmentBytes, 4, kMaxAttachmentBytes + 1);
}

Service<std::string> read_remote(agents_plugin::AppState& state, const std::string& host_id, std::string_view path,
                                 std::chrono::seconds budget) {
  if (!kit::valid_utf8(path)) {
    // the host is looked up first: a host missing from the workspace is unreadable whatever the path
    if (!host_for_agent(state, host_id)) return std::unexpected(std::string(kUnreadable));
    return std::unexpected(std::string(kNotAnUpload));
  }
  auto run = run_host_script(state, host_id,
                             HostScript{"vantory-read-attachment", remote_read_script(), std::string(path), budget,
                                        kMaxAttachmentBytes + 1});
  if (!run) return std::unexpected(std::string(kUnreadable));
  // Tested ahead of the exit code, because a file that grew after the script's `wc` still lets
  // `head` end with 0 after printing the extra byte.
  if (run->stdout_bytes.size() > kMaxAttachmentBytes) return std::unexpected(std::string(kTooLarge));
  const std::optional<int> code = run->status.code();
  if (!code) return std::unexpected(std::string(kUnreadable));
  switch (*code) {
    case 0: return std::move(run->stdout_bytes);
    case 3: return std::unexpected(std::string(kNotAnUpload));
    case 4: return std::unexpected(std::string(kTooLarge));
    case 255: return std::unexpected(std::string("hostUnreachable"));
    default: return std::unexpected(std::string(kUnreadable));
  }
}

// The name when `path` is exactly the pasted-images entry of `cwd`.
bool admitted_local(const fs::path& cwd, std::string_view path) {
  const std::size_t cut = path.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The name has to be one that safe_upload_name leaves unchanged; `.dot.png` is turned away here
  // even where such a file exists.
  if (!kit::valid_utf8(name) || protocol::safe_upload_name(name) != name) return false;
  fs::path expected = cwd;
  for (const std::string_view part : kPastedDirs) expected /= part;
  expected /= name;
  // Compares bytes without normalising, so `//` or `..` in the path fails even where it would lead
  // to the same file.
  return expected.native() == path;
}

// Same rule as admitted_local, but built as text, with slashes at the end of the working directory
// removed: `/srv/work/` becomes `/srv/work` before the folders are added.
bool admitted_remote(const fs::path& cwd, std::string_view path) {
  const std::size_t cut = path.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (!kit::valid_utf8(name) || protocol::safe_upload_name(name) != name) return false;
  std::string base = kit::lossy_utf8(cwd.native());
  while (base.ends_with('/')) base.pop_back();
  return base + "/.git/vantory-pasted-images/" + std::string(name) == path;
}

}  // namespace

// The trim goes before the replacement of control characters, so a tab at the end is dropped while
// one inside becomes `_`. The repair to valid UTF-8 has to come ahead of both walks over the
// points, which read continuation bytes unchecked.
std::string upload_name(std::string_view file_name) {
  const std::size_t cut = file_name.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  while (last.starts_with('.')) last.remove_prefix(1);
  std::string name = up_trim(kit::lossy_utf8(last));
  if (name.empty()) return "pasted";
  std::string out;
  for (std::size_t at = 0; at < name.size();) {
    const std::size_t len = up_point_len(static_cast<unsigned char>(name[at]));
    const char32_t c = up_decode(name, at, len);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      out += '_';
    } else {
      out.append(name, at, len);
    }
    at += len;
  }
  return out;
}

Service<> upload_to_daemon(agents_plugin::AppState& state, std::string_view agent_id, std::string_view file_name,
                           std::vector<std::uint8_t> bytes, std::optional<std::string> upload_id) {
  const corrald_client::ClientPtr client = existing_corrald_for_agent(state, agent_id);
  if (!client) return std::unexpected(std::string("corrald not connected"));
  const std::size_t count = bytes.size();
  std::string body(bytes.begin(), bytes.end());
  bytes = {};
  auto sent = corrald_client::send_upload(client, agent_id, upload_name(file_name), std::move(body),
                                          std::move(upload_id));
  if (!sent) return std::unexpected(std::move(sent.error()));
  applog::info("gui.upload", fmt::format("agent={} bytes={}", enginelog::value(agent_id), count));
  return {};
}

Service<std::string> read_uploaded_attachment(agents_plugin::AppState& state, std::string_view project_id,
                                              std::string_view agent_id, std::string_view path,
                                              std::chrono::seconds remote_budget) {
  auto snapshot = snapshot_agent(state, project_id, agent_id);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto cwd = spawn_cwd_for(snapshot->agent, snapshot->project_path);
  if (!cwd) return std::unexpected(std::move(cwd.error()));
  const std::optional<std::string>& host = snapshot->agent.host_id;
  const std::string agent = enginelog::value(agent_id);
  const bool remote = host.has_value();
  if (!(remote ? admitted_remote(*cwd, path) : admitted_local(*cwd, path))) {
    applog::warn("gui.read_attachment",
                 fmt::format("agent={} remote={} outcome=refused reason={}", agent, remote, kNotAnUpload));
    return std::unexpected(std::string(kNotAnUpload));
  }
  const auto started = Clock::now();
  auto bytes = remote ? read_remote(state, *host, path, remote_budget) : read_local(*cwd, fs::path(path));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (bytes) {
    applog::info("gui.read_attachment",
                 fmt::format("agent={} remote={} outcome=read bytes={} took_ms={}", agent, remote, bytes->size(), took));
  } else {
    applog::warn("gui.read_attachment", fmt::format("agent={} remote={} outcome=failed reason={} took_ms={}", agent,
                                                    remote, bytes.error(), took));
  }
  return bytes;
}

}  // namespace gui
