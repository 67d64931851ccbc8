#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"

#include <string>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace remote_corrald {

namespace {

using transport::PathStyle;
using transport::remote_path_join;

std::string q(std::string_view text) { return transport::shell_quote(text); }

std::string support_dir(std::string_view base) { return remote_path_join(PathStyle::Posix, base, {"support"}); }
std::string runtime_dir(std::string_view base) { return remote_path_join(PathStyle::Posix, base, {"runtime"}); }
std::string engine_exe(std::string_view base) {
  return remote_path_join(PathStyle::Posix, base, {"support", "vantory-engine"});
}

// perl's 10-second try-lock loop on descriptor `fd` (exit 2: no handle, 1: not
// taken in time).
std::string perl_lock(std::string_view fd) {
  return std::string("perl -e 'use Fcntl qw(:flock); open(my $fh, \">&=\", ") + std::string(fd) +
         ") or exit 2; my $t = time; until (flock($fh, LOCK_EX | LOCK_NB)) { exit 1 if time - $t > 10; "
         "select(undef, undef, undef, 0.1); } exit 0;'";
}

// Sets shell variable `var` to the first line of `file` (empty when it is
// missing or unreadable) with the `read` builtin: no process is started.
std::string read_file_line(std::string_view var, const std::string& quoted_file) {
  const std::string v(var);
  return v + "=\n{ IFS= read -r " + v + " < " + quoted_file + "; } 2>/dev/null\n";
}

// "the file is missing, empty or holds a non-digit: 0"
std::string box_num_line(std::string_view var, std::string_view base) {
  const std::string v(var);
  return read_file_line(v, q(support_file(base, "buildnum"))) + "case \"$" + v + "\" in ''|*[!0-9]*) " + v +
         "=0 ;; esac\n";
}

std::string install_fail(std::string_view reason) {
  return "{ vy_unlock; echo VANTORY_CORRALD_STATE=failed; echo VANTORY_CORRALD_REASON=" + std::string(reason) +
         "; exit 0; }";
}
std::string token_fail(std::string_view reason) {
  return "{ echo VANTORY_CORRALD_STATE=failed; echo VANTORY_CORRALD_REASON=" + std::string(reason) + "; exit 0; }";
}
std::string publish_fail(std::string_view reason) {
  return "{ vy_unlock; rm -f \"$vy_staged\"; echo VANTORY_CORRALD_PUBLISH=failed; echo VANTORY_CORRALD_REASON=" +
         std::string(reason) + "; exit 0; }";
}

std::string flag_word(bool flag) { return flag ? "true" : "false"; }

// The command the tmux session runs: the environment, then exec of the
// engine with its socket, directories and log. The token stays in its file.
std::string engine_command(std::string_view base) {
  const std::string log = remote_path_join(PathStyle::Posix, base, {"runtime", "corrald.log"});
  return "VANTORY_CORRALD_TOKEN_FILE=" + q(remote_path_join(PathStyle::Posix, base, {"runtime", "corrald-token"})) +
         " VANTORY_CORRALD_FLAVOR=" + q("stable") + " VANTORY_CORRALD_ROLE=" + q("host") +
         " VANTORY_CORRALD_CACHE_DIR=" + q(remote_path_join(PathStyle::Posix, base, {"cache"})) + " exec " +
         q(engine_exe(base)) + " --socket " + q(socket_path(base)) + " --engine-dir " +
         q(remote_path_join(PathStyle::Posix, base, {"engine"}) + "/") + " --log-file " + q(log) + " >> " + q(log) +
         " 2>&1";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\f' || s.back() == '\v'))
    s.remove_suffix(1);
  return s;
}

// Calls `fn(line)` for each line, a carriage return before the line feed dropped.
template <class Fn>
void each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    start = nl + 1;
  }
}

bool take_marker(std::string_view line, std::string_view name, std::string_view& value) {
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') return false;
  value = line.substr(name.size() + 1);
  return true;
}

}  // namespace

std::string support_file(std::string_view base, std::string_view suffix) {
  return remote_path_join(PathStyle::Posix, base, {"support", "vantory-engine." + std::string(suffix)});
}

std::string socket_path(std::string_view base) {
  return remote_path_join(PathStyle::Posix, base, {"runtime", "corrald.sock"});
}

std::string_view publish_outcome_word(PublishOutcome outcome) {
  switch (outcome) {
    case PublishOutcome::Published:
      return "pushed";
    case PublishOutcome::Current:
      return "current";
    case PublishOutcome::BoxNewer:
      break;
  }
  return "skippedBoxNewer";
}

std::string lock_functions_snippet(std::string_view base) {
  return "vy_il=\n"
         "vy_repaired=\n"
         "vy_unlock() {\n"
         "  if [ \"$vy_il\" = dir ]; then rmdir " +
         q(support_file(base, "install.lockdir")) +
         " 2>/dev/null; fi\n"
         "  if [ \"$vy_il\" = fd ]; then exec 9>&-; fi\n"
         "  vy_il=\n"
         "}\n"
         "vy_put() {\n"
         "  if printf '%s' \"$2\" > \"$1.tmp.$$\" && chmod 644 \"$1.tmp.$$\" && mv -f \"$1.tmp.$$\" \"$1\"; then\n"
         "    return 0\n"
         "  fi\n"
         "  rm -f \"$1.tmp.$$\"\n"
         "  return 1\n"
         "}\n";
}

std::string install_lock_snippet(std::string_view base, std::string_view on_fail) {
  const std::string f(on_fail);
  const std::string lockdir = q(support_file(base, "install.lockdir"));
  return "if command -v flock >/dev/null 2>&1 || command -v perl >/dev/null 2>&1; then\n"
         "  exec 9>>" +
         q(support_file(base, "install.lock")) + " || " + f +
         "\n"
         "  vy_il=fd\n"
         "  if command -v flock >/dev/null 2>&1; then\n"
         "    flock -w 10 9 || " +
         f +
         "\n"
         "  else\n"
         "    " +
         perl_lock("9") + " || " + f +
         "\n"
         "  fi\n"
         "else\n"
         "  vy_i=0\n"
         "  while ! mkdir " +
         lockdir +
         " 2>/dev/null; do\n"
         "    vy_i=$((vy_i + 1))\n"
         "    if [ \"$vy_i\" -gt 100 ]; then " +
         f +
         "; fi\n"
         "    if [ -n \"$(find " +
         lockdir +
         " -maxdepth 0 -mmin +5 2>/dev/null)\" ]; then\n"
         "      mv -f " +
         lockdir + " " + lockdir + ".stale.$$ 2>/dev/null && rm -rf " + lockdir +
         ".stale.$$\n"
         "    else\n"
         "      sleep 0.1\n"
         "    fi\n"
         "  done\n"
         "  vy_il=dir\n"
         "fi\n";
}

std::string journal_recovery_snippet(std::string_view base, std::string_view on_fail) {
  const std::string f(on_fail);
  const std::string journal = q(support_file(base, "publishing"));
  return "if [ -e " + journal +
         " ]; then\n"
         "  vy_jid=$(sed -n 's/^id=//p' " +
         journal +
         " | head -n 1)\n"
         "  vy_jnum=$(sed -n 's/^num=//p' " +
         journal +
         " | head -n 1)\n"
         "  vy_jstage=$(sed -n 's/^stage=//p' " +
         journal +
         " | head -n 1)\n"
         "  case \"$vy_jnum\" in ''|*[!0-9]*) " +
         f +
         " ;; esac\n"
         "  case \"$vy_jstage\" in */*) " +
         f +
         " ;; vantory-engine.stage.*) ;; *) " + f +
         " ;; esac\n"
         "  [ -n \"$vy_jid\" ] || " +
         f +
         "\n"
         "  if [ -e " +
         q(support_dir(base)) +
         "/\"$vy_jstage\" ]; then\n"
         "    rm -f " +
         journal + " || " + f +
         "\n"
         "    rm -f " +
         q(support_dir(base)) + "/\"$vy_jstage\" || " + f +
         "\n"
         "    vy_repaired=rolledBack\n"
         "  else\n"
         "    vy_put " +
         q(support_file(base, "buildid")) + " \"$vy_jid\" || " + f +
         "\n"
         "    vy_put " +
         q(support_file(base, "buildnum")) + " \"$vy_jnum\" || " + f +
         "\n"
         "    rm -f " +
         journal + " || " + f +
         "\n"
         "    vy_repaired=rolledForward\n"
         "  fi\n"
         "fi\n";
}

std::string stale_cleanup_snippet(std::string_view base) {
  const std::string dir = q(support_dir(base));
  // find runs only when a candidate other than this run's own stage is there
  // (the glob costs no process).
  return "vy_stale=\n"
         "for vy_f in " + dir + "/vantory-engine.stage.* " + dir + "/vantory-engine.*.tmp.*; do\n"
         "  if [ -f \"$vy_f\" ] && [ \"$vy_f\" != \"${vy_staged-}\" ]; then vy_stale=1; break; fi\n"
         "done\n"
         "if [ -n \"$vy_stale\" ]; then\n"
         "  find " + dir +
         " -maxdepth 1 -type f \\( -name 'vantory-engine.stage.*' -o -name 'vantory-engine.*.tmp.*' \\) "
         "-mmin +60 -exec rm -f {} + 2>/dev/null || true\n"
         "fi\n";
}

std::string ensure_script(std::string_view base, std::string_view build_id, std::uint64_t build_number,
                          bool publish_on_equal) {
  const std::string num = std::to_string(build_number);
  const std::string exe = q(engine_exe(base));
  const std::string sock = q(socket_path(base));
  const std::string token = q(remote_path_join(PathStyle::Posix, base, {"runtime", "corrald-token"}));
  const std::string token_lock = q(remote_path_join(PathStyle::Posix, base, {"runtime", "corrald-token.lock"}));
  const std::string token_tmp = q(runtime_dir(base)) + "/.corrald-token.$$.tmp";
  std::string s;
  s += "set -u\numask 077\n";
  s += "mkdir -p " + q(runtime_dir(base)) + "\n";
  s += "mkdir -p " + q(support_dir(base)) + "\n";
  s += lock_functions_snippet(base);
  s += install_lock_snippet(base, install_fail("installLocked"));
  s += journal_recovery_snippet(base, install_fail("installInconsistent"));
  s += stale_cleanup_snippet(base);
  // The decision runs in a subshell: its exit ends only the subshell. An
  // executable that is not a regular file counts as no build at all,
  // whatever the build files say.
  s += "vy_decision=$(\n";
  s += box_num_line("box_num", base);
  s += "if [ ! -f " + exe + " ]; then echo VANTORY_CORRALD_STATE=needPush; exit 0; fi\n";
  s += read_file_line("box_id", q(support_file(base, "buildid")));
  s += "if [ \"$box_id\" = " + q(build_id) + " ]; then exit 0; fi\n";
  s += "if [ " + num + " -gt \"$box_num\" ] 2>/dev/null || { [ " + num + " -eq \"$box_num\" ] 2>/dev/null && [ " +
       flag_word(publish_on_equal) + " = true ]; }; then echo VANTORY_CORRALD_STATE=needPush; exit 0; fi\n";
  s += "echo VANTORY_CORRALD_KEPT=boxNewer\n";
  s += ")\n";
  s += "vy_unlock\n";
  s += "if [ -n \"$vy_repaired\" ]; then echo \"VANTORY_CORRALD_REPAIRED=$vy_repaired\"; fi\n";
  s += "if [ -n \"$vy_decision\" ]; then printf '%s\\n' \"$vy_decision\"; fi\n";
  s += "case \"$vy_decision\" in *VANTORY_CORRALD_STATE=needPush*) exit 0 ;; esac\n";
  // The token, under its own lock.
  s += "vy_tok=" + token + "\n";
  s += "vy_tmp=" + token_tmp + "\n";
  s += "exec 8>>" + token_lock + " || " + token_fail("tokenLocked") + "\n";
  s += "if command -v flock >/dev/null 2>&1; then\n";
  s += "  flock -w 10 8 || " + token_fail("tokenLocked") + "\n";
  s += "elif command -v perl >/dev/null 2>&1; then\n";
  s += "  " + perl_lock("8") + " || " + token_fail("tokenLocked") + "\n";
  s += "fi\n";
  s += "if [ -L \"$vy_tok\" ] || { [ -e \"$vy_tok\" ] && [ ! -f \"$vy_tok\" ]; }; then " +
       token_fail("corraldTokenInsecure") + "; fi\n";
  s += "if [ ! -s \"$vy_tok\" ]; then\n";
  s += "  rm -f \"$vy_tmp\"\n";
  s += "  if ( set -C; head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n' > \"$vy_tmp\" ) 2>/dev/null && "
       "[ -s \"$vy_tmp\" ]; then\n";
  s += "    if [ -e \"$vy_tok\" ]; then mv -f \"$vy_tmp\" \"$vy_tok\"; else ln \"$vy_tmp\" \"$vy_tok\" 2>/dev/null; fi\n";
  s += "  fi\n";
  s += "  rm -f \"$vy_tmp\"\n";
  s += "fi\n";
  s += "if [ ! -s \"$vy_tok\" ]; then " + token_fail("tokenCreateFailed") + "; fi\n";
  s += "chmod 600 \"$vy_tok\" 2>/dev/null\n";
  s += "exec 8>&-\n";
  s += "case \"$(ls -ln \"$vy_tok\" 2>/dev/null)\" in -rw-------*) ;; *) " + token_fail("corraldTokenInsecure") +
       " ;; esac\n";
  // Start the engine unless its session exists (a running engine is never touched).
  s += "tmux -L " + q(kTmuxServer) + " has-session -t =" + q(kTmuxSession) + " 2>/dev/null || tmux -L " +
       q(kTmuxServer) + " new-session -d -s " + q(kTmuxSession) + " sh -c " + q(engine_command(base)) + "\n";
  s += "i=0\n";
  s += "while [ ! -S " + sock + " ] && [ \"$i\" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n";
  s += "if [ ! -S " + sock +
       " ]; then echo VANTORY_CORRALD_STATE=failed; echo VANTORY_CORRALD_REASON=socketTimeout; exit 0; fi\n";
  s += "echo VANTORY_CORRALD_STATE=ready\n";
  s += "echo \"VANTORY_CORRALD_TOKEN=$(cat \"$vy_tok\")\"\n";
  return s;
}

std::string publish_script(std::string_view base, std::string_view staged_path, std::string_view stage_name,
                           std::string_view build_id, std::uint64_t build_number, bool publish_on_equal) {
  const std::string num = std::to_string(build_number);
  const std::string exe = q(engine_exe(base));
  const std::string journal = q(support_file(base, "publishing"));
  const std::string id_file = q(support_file(base, "buildid"));
  const std::string num_file = q(support_file(base, "buildnum"));
  std::string s;
  s += "set -u\numask 022\n";
  s += "vy_staged=" + q(staged_path) + "\n";
  s += lock_functions_snippet(base);
  s += install_lock_snippet(base, publish_fail("installLocked"));
  s += journal_recovery_snippet(base, publish_fail("installInconsistent"));
  s += stale_cleanup_snippet(base);
  s += "vy_why=\nvy_res=\n";
  s += box_num_line("vy_box_num", base);
  s += read_file_line("vy_box_id", id_file);
  s += "if [ ! -f \"$vy_staged\" ]; then\n";
  s += "  vy_res=failed; vy_why=stageMissing\n";
  s += "elif [ -f " + exe + " ] && [ \"$vy_box_id\" = " + q(build_id) + " ]; then\n";
  s += "  vy_res=current; rm -f \"$vy_staged\"\n";
  // An executable that is not a regular file counts as no build: promote.
  s += "elif [ ! -f " + exe + " ] || [ " + num + " -gt \"$vy_box_num\" ] 2>/dev/null || { [ " + num +
       " -eq \"$vy_box_num\" ] 2>/dev/null && [ " + flag_word(publish_on_equal) + " = true ]; }; then\n";
  s += "  if printf 'id=%s\\nnum=%s\\nstage=%s\\n' " + q(build_id) + " " + num + " " + q(stage_name) + " > " +
       journal + ".tmp.$$ && mv -f " + journal + ".tmp.$$ " + journal + "; then\n";
  s += "    if mv -f \"$vy_staged\" " + exe + "; then\n";
  s += "      if vy_put " + id_file + " " + q(build_id) + " && vy_put " + num_file + " " + num + " && rm -f " +
       journal + "; then\n";
  s += "        vy_res=published\n";
  s += "      else\n";
  s += "        vy_res=failed; vy_why=metadataWriteFailed\n";
  s += "      fi\n";
  s += "    else\n";
  s += "      vy_res=failed; vy_why=promoteFailed\n";
  s += "      rm -f " + journal + " && rm -f \"$vy_staged\"\n";
  s += "    fi\n";
  s += "  else\n";
  s += "    rm -f " + journal + ".tmp.$$\n";
  s += "    rm -f \"$vy_staged\"\n";
  s += "    vy_res=failed; vy_why=journalWriteFailed\n";
  s += "  fi\n";
  s += "else\n";
  s += "  vy_res=boxNewer; rm -f \"$vy_staged\"\n";
  s += "fi\n";
  s += "vy_unlock\n";
  s += "echo \"VANTORY_CORRALD_PUBLISH=$vy_res\"\n";
  s += "if [ -n \"$vy_why\" ]; then echo \"VANTORY_CORRALD_REASON=$vy_why\"; fi\n";
  s += "if [ -n \"$vy_repaired\" ]; then echo \"VANTORY_CORRALD_REPAIRED=$vy_repaired\"; fi\n";
  return s;
}

std::string upload_publish_script(std::string_view base, std::string_view staged_path, std::string_view stage_name,
                                  std::uint64_t size, std::string_view build_id, std::uint64_t build_number,
                                  bool publish_on_equal) {
  const std::string staged = q(staged_path);
  std::string s;
  s += "set -u\numask 022\n";
  // The size check keeps a build cut short by a lost connection (cat then
  // sees an early end of input and succeeds) from being promoted.
  s += "vy_size=\n";
  s += "if { [ -d " + q(support_dir(base)) + " ] || mkdir -p " + q(support_dir(base)) + "; } && cat > " + staged + " && chmod 755 " + staged +
       "; then vy_size=$(wc -c < " + staged + ") || vy_size=; fi\n";
  s += "if [ \"$vy_size\" -eq " + std::to_string(size) + " ] 2>/dev/null; then :; else\n";
  s += "  rm -f " + staged + "\n";
  s += "  echo VANTORY_CORRALD_UPLOAD=failed\n";
  s += "  exit 0\n";
  s += "fi\n";
  s += "exec 0</dev/null\n";
  s += publish_script(base, staged_path, stage_name, build_id, build_number, publish_on_equal);
  return s;
}

std::string script_reader_command(std::size_t script_bytes) {
  // bash's read takes exactly that many bytes (C locale) from a pipe and no more.
  return "export LC_ALL=C; IFS= read -r -N " + std::to_string(script_bytes) +
         " vy_s || { echo VANTORY_CORRALD_UPLOAD=failed; exit 0; }; eval \"$vy_s\"";
}

bool upload_failed(std::string_view output) {
  bool failed = false;
  each_line(output, [&](std::string_view line) {
    std::string_view value;
    if (take_marker(line, "VANTORY_CORRALD_UPLOAD", value) && trim(value) == "failed") failed = true;
  });
  return failed;
}

std::string marker_token(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (out.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  if (out.empty()) return "remoteFailed";
  return out;
}

std::optional<std::string> repaired_marker(std::string_view output) {
  std::optional<std::string> found;
  each_line(output, [&](std::string_view line) {
    std::string_view value;
    if (!found && take_marker(line, "VANTORY_CORRALD_REPAIRED", value)) found = marker_token(value);
  });
  return found;
}

EnsureOutcome parse_ensure_output(std::string_view output) {
  std::optional<std::string> state, token, reason, kept;
  each_line(output, [&](std::string_view line) {
    std::string_view value;
    if (take_marker(line, "VANTORY_CORRALD_STATE", value)) {
      state = std::string(trim(value));
    } else if (take_marker(line, "VANTORY_CORRALD_TOKEN", value)) {
      token = std::string(trim(value));
    } else if (take_marker(line, "VANTORY_CORRALD_REASON", value)) {
      reason = marker_token(value);
    } else if (take_marker(line, "VANTORY_CORRALD_KEPT", value)) {
      const std::string_view t = trim(value);
      kept = t.empty() ? std::optional<std::string>() : std::optional<std::string>(marker_token(t));
    }
  });
  if (state == "ready") {
    if (token && !token->empty()) return EnsureReady{*token, kept};
    return EnsureFailed{"missingToken"};
  }
  if (state == "failed") return EnsureFailed{reason.value_or("remoteFailed")};
  if (state == "needPush") return EnsureNeedPush{};
  return EnsureFailed{"missingState"};
}

std::expected<PublishOutcome, std::string> parse_publish_output(std::string_view output) {
  std::optional<std::string> publish, reason;
  each_line(output, [&](std::string_view line) {
    std::string_view value;
    if (take_marker(line, "VANTORY_CORRALD_PUBLISH", value)) {
      publish = std::string(trim(value));
    } else if (take_marker(line, "VANTORY_CORRALD_REASON", value)) {
      reason = marker_token(value);
    }
  });
  if (publish == "published") return PublishOutcome::Published;
  if (publish == "current") return PublishOutcome::Current;
  if (publish == "boxNewer") return PublishOutcome::BoxNewer;
  if (publish == "failed") return std::unexpected(reason.value_or("publishFailed"));
  return std::unexpected(std::string("publishUnconfirmed"));
}

}  // namespace remote_corrald
