/*
 * Brings the files chosen from an agent's clone into its project by one of three routes and folds
 * the per-path results into one outcome. The facts decide between a contained local copy, a single
 * rsync pull from a host, and a perl program whose output is parsed and written file by file. The
 * last two sort out refused paths first, so those lead their results; the local route passes the
 * whole list on. On the perl route, paths go out in batches, come back as records in the same
 * order, and are then written through folder descriptors. No state is kept between calls.
 */
#include "agents-plugin/agents/threads/promotion/promote.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/threads/promotion/project_copy.hpp"
#include "agents-plugin/agents/state/thread_gate/selection.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/copy/clone_nested/copy.hpp"
#include "agents-plugin/clones/copy/clone_nested/primitives.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_host.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace promotion {

namespace {

namespace fs = std::filesystem;
using contained_write::ContainError;
using contained_write::UniqueFd;
using thread_gate::PromoteFileResult;

// The promote program: NUL-terminated paths in; per path "F <lf> <len>\0<bytes>", "E\0" or "M\0" out.
constexpr std::string_view kPromoteProgram = R"PERL(use strict;
use warnings;
binmode STDIN;
binmode STDOUT;
my @paths;
{
  local $/ = "\0";
  while (my $p = <STDIN>) {
    chomp $p;
    push @paths, $p;
  }
}
for my $p (@paths) {
  my $lf = 0;
  if (open(my $git, '-|', 'git', '--literal-pathspecs', 'ls-files', '--eol', '--', $p)) {
    binmode $git;
    local $/ = "\0";
    my $line = <$git>;
    close $git;
    $lf = 1 if defined $line && $line =~ /^i\/lf /;
  }
  if (-f $p && !-l $p) {
    if (open(my $fh, '<:raw', $p)) {
      local $/;
      my $data = <$fh>;
      close $fh;
      $data = '' unless defined $data;
      print "F $lf " . length($data) . "\0" . $data;
    } else {
      print "E\0";
    }
  } else {
    print "M\0";
  }
}
)PERL";

// The refused paths as failures (first, in request order) and the others.
std::vector<std::string> split_refused(const std::vector<std::string>& rels, std::vector<PromoteFileResult>& out) {
  std::vector<thread_gate::RefusedPath> refusals;
  std::vector<std::string> safe = thread_gate::promotable_paths(rels, refusals);
  // The refusal's reason becomes the failure code of the result, so callers see refused and failed
  // paths in the same form.
  for (thread_gate::RefusedPath& r : refusals) out.push_back(refused(std::move(r.path), std::move(r.reason)));
  return safe;
}

PromotionOutcome local_path(const PromoteFacts& facts, const std::vector<std::string>& rels) {
  if (!facts.clone_path) return {};
  struct stat st {};
  // Only a clone that is certainly gone gives the empty outcome. Any other lstat failure, such as
  // a denied folder, goes on to the copy, so that the paths still get results.
  if (::lstat(facts.clone_path->c_str(), &st) != 0 && errno == ENOENT) return {};
  auto results = promote_files_to_project(facts.project_folder, *facts.clone_path, rels,
                                          facts.baseline ? &*facts.baseline : nullptr);
  std::size_t failed = 0;
  for (const auto& r : results) failed += r.ok ? 0 : 1;
  if (failed > 0)
    applog::warn("agent_remove:", fmt::format("promote left {} of {} file(s) unpromoted", failed, rels.size()));
  return PromotionOutcome::from_results(std::move(results));
}

void log_refused(std::string_view rel, std::string_view reason) {
  // The path is passed through the log's value formatting because its text comes from the request;
  // the reason is one of the short codes and is printed as it is.
  applog::warn("promote.refused", fmt::format("rel={} reason={}", enginelog::value(rel), reason));
}

// Whether the project's regular file at `rel` is no longer the copy the
// clone started from (its fingerprint is not the baseline's, or the baseline
// has none): the person's own edit, which a pull must not write over.
bool changed_since_baseline(const PromoteFacts& facts, const std::string& rel) {
  // Needs facts.baseline to be set; the caller tests that first. Every doubtful case, be it no
  // entry, a failed open or a failed fingerprint, answers true, so that the file is kept instead
  // of overwritten.
  const auto base = facts.baseline->find(rel);
  if (base == facts.baseline->end()) return true;
  // O_NOFOLLOW makes the open fail if the last name has become a link, which then counts as
  // changed.
  const UniqueFd fd(::open((fs::path(facts.project_folder) / rel).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return true;
  // Going through the descriptor's /proc entry fingerprints the very file opened above, even if
  // the name is given to another file meanwhile.
  const auto fingerprint = agents::clone::file_fingerprint(fmt::format("/proc/self/fd/{}", fd.get()));
  return !fingerprint || *fingerprint != base->second;
}

PromotionOutcome remote_path(const PromoteFacts& facts, const std::vector<std::string>& rels) {
  if (!facts.clone_path || !facts.host) return {};
  std::vector<PromoteFileResult> out;
  std::vector<std::string> transfer;
  for (std::string& rel : split_refused(rels, out)) {
    // rsync does the writing on this route, so each destination is examined beforehand and only
    // accepted paths reach its list.
    auto dest = clone_nested::dest_state_at(fs::path(facts.project_folder), rel);
    if (!dest) {
      const std::string code(dest.error().code());
      log_refused(rel, code);
      out.push_back(refused(std::move(rel), code));
      continue;
    }
    // Only an existing regular file can hold an edit worth keeping. With no baseline there is
    // nothing to compare with, and the file is pulled over.
    if (dest->kind == clone_nested::DestState::Kind::Regular && facts.baseline &&
        changed_since_baseline(facts, rel)) {
      log_refused(rel, kCollision);
      out.push_back(refused(std::move(rel), std::string(kCollision)));
      continue;
    }
    if (dest->kind != clone_nested::DestState::Kind::Other) {
      transfer.push_back(std::move(rel));
      continue;
    }
    // The path is refused in any case by now; this lstat only picks the code. A link gives
    // "symlinkEscape", and a folder or other special entry gives "ioError".
    struct stat st {};
    const fs::path joined = fs::path(facts.project_folder) / rel;
    const std::string code =
        ::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode) ? "symlinkEscape" : "ioError";
    log_refused(rel, code);
    out.push_back(refused(std::move(rel), code));
  }
  const remote_seed::SshCloneHost host(transport::Transport::ssh(facts.host->alias, facts.host->control_path));
  auto pulled = remote_seed::rsync_promote_down(host, *facts.clone_path, fs::path(facts.project_folder), transfer);
  if (!pulled) {
    applog::warn("agent_remove:", fmt::format("remote promote rsync-down failed files={}: {}", transfer.size(),
                                              enginelog::escaped(pulled.error())));
  }
  // One rsync run serves the whole list, so its paths share one fate: if it fails with three files
  // listed, all three are "transferFailed", even if some had already arrived.
  for (std::string& rel : transfer)
    out.push_back(pulled ? promoted(std::move(rel)) : refused(std::move(rel), "transferFailed"));
  return PromotionOutcome::from_results(std::move(out));
}

PromotionOutcome this_pc_path(const PromoteFacts& facts, const std::vector<std::string>& rels,
                              this_pc_io::DistroExec* distro) {
  if (!facts.clone_path) return {};
  std::vector<PromoteFileResult> out;
  const std::vector<std::string> safe = split_refused(rels, out);
  std::size_t failed = 0;
  // Goes through the accepted paths in slices: 70 of them make runs of 32, 32 and 6.
  for (std::size_t at = 0; at < safe.size(); at += kThisPcBatch) {
    const std::vector<std::string> batch(safe.begin() + static_cast<std::ptrdiff_t>(at),
                                         safe.begin() + static_cast<std::ptrdiff_t>(std::min(at + kThisPcBatch, safe.size())));
    // An empty slot means that no answer came for that path. Without a distro the slots stay
    // empty, and the loop below turns them into "transferFailed".
    std::vector<std::optional<PromoteRecord>> records(batch.size());
    if (distro) {
      auto whole = this_pc_promote_script(*distro, *facts.clone_path, batch);
      if (whole) {
        // Indexing both by i holds because a successful read yields exactly one record per path,
        // in the order sent.
        for (std::size_t i = 0; i < batch.size(); ++i) records[i] = std::move((*whole)[i]);
      } else {
        // each path of a failed batch gets a run of its own
        for (std::size_t i = 0; i < batch.size(); ++i) {
          // One path that breaks the program or its output would otherwise cost the other 31 of a
          // full batch their transfer.
          auto alone = this_pc_promote_script(*distro, *facts.clone_path, {batch[i]});
          if (alone && !alone->empty()) records[i] = std::move(alone->front());
        }
      }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::optional<PromoteRecord>& rec = records[i];
      std::optional<std::string> code;
      // A Missing record matches neither branch and leaves the code empty: the file is gone from
      // the clone, the path counts as promoted, and the project's copy is not deleted.
      if (!rec || rec->kind == PromoteRecord::Kind::Unreadable) code = "transferFailed";
      else if (rec->kind == PromoteRecord::Kind::File) code = write_this_pc_file(facts.project_folder, batch[i], *rec);
      if (code) ++failed;
      out.push_back(code ? refused(batch[i], *code) : promoted(batch[i]));
    }
  }
  if (failed > 0)
    applog::warn("this_pc.promote", fmt::format("outcome=partial files={} failed={}", safe.size(), failed));
  return PromotionOutcome::from_results(std::move(out));
}

}  // namespace

PromotionOutcome copy_agent_changes(const PromoteFacts& facts, const std::vector<std::string>& rels,
                                    this_pc_io::DistroExec* distro) {
  // this_pc is tested first and wins if both flags are set.
  if (facts.this_pc) return this_pc_path(facts, rels, distro);
  if (facts.remote) return remote_path(facts, rels);
  return local_path(facts, rels);
}

std::expected<std::vector<PromoteRecord>, std::string> this_pc_promote_script(this_pc_io::DistroExec& distro,
                                                                              std::string_view clone_path,
                                                                              const std::vector<std::string>& rels) {
  std::string input;
  for (const std::string& rel : rels) {
    // The terminator matches the record separator the program reads with. A file name may hold
    // spaces or newlines but no NUL, so names cannot run together.
    input += rel;
    input += '\0';
  }
  // The program takes the paths relative to its working directory, hence the cd. With "&&" a
  // failed cd keeps perl from running in some other folder, and the non-zero exit code is reported
  // below.
  const std::string script = fmt::format("cd {} && perl -e {}", transport::shell_quote(clone_path),
                                         transport::shell_quote(kPromoteProgram));
  auto ran = distro.exec(script, input);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!ran->exited_normally || ran->exit_code != 0)
    return std::unexpected(fmt::format("promote program exited with code {}", ran->exit_code));
  auto records = read_promote_records(ran->stdout_bytes, rels.size());
  if (!records) return std::unexpected(std::string("promote program output could not be read"));
  return std::move(*records);
}

std::optional<std::vector<PromoteRecord>> read_promote_records(std::string_view out, std::size_t count) {
  // Traced for count 2 on "F 1 3\0abcM\0": the first NUL is at 5, the head "F 1 3" gives length 3,
  // the bytes are taken from 6 to 8, and the next head "M" starts at 9.
  std::vector<PromoteRecord> records;
  std::size_t at = 0;
  while (records.size() < count) {
    const std::size_t nul = out.find('\0', at);
    if (nul == std::string_view::npos) return std::nullopt;
    const std::string_view head = out.substr(at, nul - at);
    at = nul + 1;
    if (!kit::valid_utf8(head)) return std::nullopt;
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i <= head.size();) {
      // Without a further space, find gives npos and min turns that into the end of the head, so
      // the last token is kept. An empty head yields one empty token, which the size test below
      // rejects.
      const std::size_t j = std::min(head.find(' ', i), head.size());
      tokens.push_back(head.substr(i, j - i));
      i = j + 1;
    }
    if (tokens.empty() || tokens[0].size() != 1) return std::nullopt;
    PromoteRecord rec;
    if (tokens[0] == "E") {
      rec.kind = PromoteRecord::Kind::Unreadable;
    } else if (tokens[0] == "M") {
      rec.kind = PromoteRecord::Kind::Missing;
    } else if (tokens[0] == "F") {
      if (tokens.size() < 3) return std::nullopt;
      std::string_view digits = tokens[2];
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::size_t len = 0;
      // Only digits are left after this, so from_chars can then fail only on a number too large
      // for size_t.
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      // Written as a subtraction because at + len could wrap for a huge length; at never passes
      // out.size(), so the difference cannot go below zero.
      if (out.size() - at < len) return std::nullopt;
      rec.kind = PromoteRecord::Kind::File;
      rec.lf = tokens[1] == "1";
      // Taken by length and not by searching for an end, so content with NUL bytes comes through
      // whole.
      rec.bytes = std::string(out.substr(at, len));
      at += len;
    } else {
      return std::nullopt;
    }
    records.push_back(std::move(rec));
  }
  return records;
}

std::optional<std::string> write_this_pc_file(std::string_view project_folder, std::string_view rel,
                                              const PromoteRecord& record) {
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i <= rel.size();) {
    const std::size_t j = std::min(rel.find('/', i), rel.size());
    // Empty parts are dropped: "a//b" gives "a" and "b".
    if (j > i) pieces.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  if (pieces.empty()) return "unsafeRelpath";
  std::error_code ec;
  // Resolved once up front, because the folder check compares real locations; a project reached
  // through a link would otherwise not match its own prefix.
  const fs::path root = fs::canonical(fs::path(project_folder), ec);
  if (ec) return "ioError";
  const std::string inside = root.string();
  const std::string git = (root / ".git").string();
  // a folder passes when it resolves to the project or below, and not into its .git folder
  const auto check = [&](int dir) { return promote_target_check(inside, git, fmt::format("/proc/self/fd/{}", dir)); };

  auto opened = clone_nested::open_dir_at(AT_FDCWD, inside, false);
  if (!opened) return "ioError";
  UniqueFd dir = std::move(*opened);
  if (auto refusal = check(dir.get())) return refusal;
  // Walks every part but the last, holding the current folder as a descriptor. Each step is
  // relative to that descriptor, so renaming or swapping a parent that was already passed does not
  // redirect the write.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    auto st = clone_nested::lstat_at(dir.get(), piece);
    if (!st) {
      if (!st.error().not_found()) return "ioError";
      // EEXIST is no failure: something else made the entry after the lstat, and the open below
      // decides whether it is a usable folder.
      if (::mkdirat(dir.get(), piece.c_str(), 0777) != 0 && errno != EEXIST) return "ioError";
    } else if (S_ISLNK(st->st_mode)) {
      return "symlinkEscape";
    } else if (!S_ISDIR(st->st_mode)) {
      return "ioError";
    }
    // The entry may have been swapped since the lstat. If it is a link by now, the open reports
    // ELOOP, which gets the same code as a link seen earlier.
    auto next = clone_nested::open_dir_at(dir.get(), piece, true);
    if (!next) return next.error().kind == ContainError::Kind::Io && next.error().os_error() == ELOOP
                          ? "symlinkEscape"
                          : "ioError";
    dir = std::move(*next);
    // Repeated at every level, as the folder just entered may lie in .git or have been moved out
    // of the project.
    if (auto refusal = check(dir.get())) return refusal;
  }
  const std::string& leaf = pieces.back();
  bool project_has_cr = false;
  if (auto st = clone_nested::lstat_at(dir.get(), leaf); st) {
    if (S_ISLNK(st->st_mode)) return "symlinkEscape";
    if (!S_ISREG(st->st_mode)) return "ioError";
    // Line endings are adapted only if git's index has the file with LF and the incoming bytes
    // hold no CR, so a file that deliberately contains CR is passed through untouched.
    if (record.lf && record.bytes.find('\r') == std::string::npos) {
      if (auto current = clone_nested::open_regular_at(dir.get(), leaf); current) {
        char buf[8192];
        // Stops at the first CR. Looking for a single byte means that a match cannot be split
        // between two buffers.
        for (ssize_t n; !project_has_cr && (n = ::read(current->get(), buf, sizeof buf)) > 0;)
          project_has_cr = std::string_view(buf, static_cast<std::size_t>(n)).find('\r') != std::string_view::npos;
      }
    }
  }
  std::string content;
  if (project_has_cr) {
    content.reserve(record.bytes.size() + record.bytes.size() / 16);
    for (const char ch : record.bytes) {
      // "a\nb\n" becomes "a\r\nb\r\n", 4 bytes growing to 6. No CR can be doubled, since the
      // record was found to have none.
      if (ch == '\n') content += '\r';
      content += ch;
    }
  } else {
    content = record.bytes;
  }

  // any entry under the temporary name goes first, and the new one is made
  // exclusively: a link planted there must not carry the bytes out
  const std::string temp = "." + leaf + ".vy-promote";
  if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT) return "ioError";
  UniqueFd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) return "ioError";
  bool written = true;
  for (std::size_t done = 0; done < content.size();) {
    // write may take only part of the data, so the loop goes on from what was accepted, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so it is called by hand and its result counts;
  // release keeps the owner from closing the descriptor again.
  if (::close(out.release()) != 0) written = false;
  // The temporary file lies in the target's own folder, so the rename swaps the finished file in
  // at once. Readers see the old content or the new, and a failure before this point leaves the
  // old file as it was.
  if (!written || ::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return "ioError";
  }
  return std::nullopt;
}

}  // namespace promotion
