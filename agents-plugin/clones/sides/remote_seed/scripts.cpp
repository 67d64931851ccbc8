#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"

#include <array>
#include <filesystem>
#include <tuple>

#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/hydrate/transcripts.hpp"

namespace remote_seed {

namespace {

using transport::shell_quote;

constexpr std::string_view kOriginStampName = "vantory-origin-stamp";
constexpr std::string_view kFoldStampName = "vantory-fold-stamp";
constexpr std::string_view kTrustFile = ".claude.json";
constexpr std::string_view kTrustStampName = "vantory-trust-stamp";

constexpr std::array<std::string_view, 23> kHeavyDirs = {
    "node_modules", "dist",          "build",       "target",      ".next",       "coverage",
    ".turbo",       ".cache",        "out",         ".venv",       "__pycache__", ".pytest_cache",
    ".mypy_cache",  ".ruff_cache",   ".parcel-cache", ".svelte-kit", ".gradle",   ".nuxt",
    ".output",      ".vite",         ".build",      ".dart_tool",  ".wf-cache"};

std::string with_final_newline(std::string_view text) {
  std::string out(text);
  if (!out.ends_with('\n')) out += '\n';
  return out;
}

// Every line of `text` prefixed by `indent` spaces.
std::string indented(std::string_view text, std::size_t indent) {
  std::string out;
  const std::string pad(indent, ' ');
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size() - 1;
    out += pad;
    out.append(text.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return out;
}

std::string joined_quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

// The lines that set BRANCH for the repository in $<var>.
std::string branch_detection(std::string_view var) {
  const std::string v(var);
  return "BRANCH=$(git -C \"$" + v + "\" symbolic-ref --short refs/remotes/origin/HEAD 2>/dev/null)\n"
         "BRANCH=${BRANCH#origin/}\n"
         "if [ -z \"$BRANCH\" ]; then\n"
         "  for cand in main master; do\n"
         "    if git -C \"$" + v + "\" rev-parse --verify \"origin/$cand\" >/dev/null 2>&1; then BRANCH=\"$cand\"; break; fi\n"
         "  done\n"
         "fi\n"
         "if [ -z \"$BRANCH\" ]; then BRANCH=$(git -C \"$" + v + "\" rev-parse --abbrev-ref HEAD 2>/dev/null); fi\n";
}

std::string stamp_line(std::string_view var) {
  const std::string f(kManifestName);
  return std::string(var) + "=$( { sha256sum \"$BASE/.git/" + f + "\" 2>/dev/null || shasum -a 256 \"$BASE/.git/" + f +
         "\" 2>/dev/null; } | cut -c1-64 )\n";
}

// The lines that set VANTORY_HOLDS to 1 when the file at $<path_var> holds
// `text` exactly, else 0; bash's own read and comparison, no program starts.
std::string holds_text_lines(std::string_view path_var, std::string_view text) {
  const std::string p(path_var);
  return "VANTORY_WANT=" + shell_quote(text) +
         "\nVANTORY_HAVE=\nVANTORY_HOLDS=0\n"
         "if [ -f \"$" + p + "\" ]; then\n"
         "  IFS= read -r -d '' VANTORY_HAVE < \"$" + p + "\" || :\n"
         "  [ \"$VANTORY_HAVE\" != \"$VANTORY_WANT\" ] || VANTORY_HOLDS=1\n"
         "fi\n";
}

// A file written through a temporary file beside it and moved over its path,
// so that a reader (another agent's hook starting meanwhile) sees the old
// file or the new one, never a part. Leaves the write's status in `rc_var`
// when given. A file that already holds the text (and is executable when
// the mode is 755) is left as it is: the comparison is bash's own, no
// program starts for a launch that changes nothing.
std::string atomic_write(std::string_view path_var, std::string_view text, std::string_view mode,
                         std::string_view rc_var) {
  const std::string p(path_var);
  const std::string rc = rc_var.empty() ? std::string("VANTORY_WRC") : std::string(rc_var);
  std::string out = holds_text_lines(p, with_final_newline(text)) + "if [ \"$VANTORY_HOLDS\" = 1 ]" +
                    (mode == "755" ? " && [ -x \"$" + p + "\" ]" : std::string()) +
                    "; then\n" + rc + "=0\nelse\n";
  out += "printf '%s' \"$VANTORY_WANT\" > \"$" + p + ".tmp.$$\"\n";
  out += rc + "=$?\n";
  out += "chmod " + std::string(mode) + " \"$" + p + ".tmp.$$\" 2>/dev/null || true\n";
  out += "if [ \"$" + rc + "\" -eq 0 ]; then mv -f \"$" + p + ".tmp.$$\" \"$" + p + "\" || " + rc +
         "=1; else rm -f \"$" + p + ".tmp.$$\"; fi\n";
  out += "fi\n";
  return out;
}

// `mkdir -p` of a folder that is not there yet.
std::string made_folder(std::string_view dir) {
  const std::string d = shell_quote(dir);
  return "[ -d " + d + " ] || mkdir -p " + d + " 2>/dev/null || true\n";
}

// The control options git's ssh gets on the host, as words of the command
// line git hands to a shell: a master shared under `dir`, its socket named
// "git-%C" (ssh puts a 40-byte hash in place of %C), or "%C" alone where that
// is too long for a socket path, as on this computer; none at all where even
// that is too long, so that git still connects, only without a master.
std::string git_control_options(std::string_view dir) {
  constexpr std::size_t kHashBytes = transport::kControlHashBytes;
  std::string name;
  if (dir.size() + std::string_view("/git-").size() + kHashBytes <= transport::kControlPathMaxBytes) {
    name = "git-%C";
  } else if (dir.size() + 1 + kHashBytes <= transport::kControlPathMaxBytes) {
    name = "%C";
  } else {
    return {};
  }
  // The folder quoted for ssh's option parser ("%" doubled, as it is no
  // token), then the file name whose %C ssh expands.
  std::string path = transport::ssh_quoted_control_path(std::filesystem::path(std::string(dir)));
  path.insert(path.size() - 1, "/" + name);
  return " -o ControlMaster=auto -o " + shell_quote("ControlPath=" + path) + " -o ControlPersist=600";
}

}  // namespace

std::string remote_parent(std::string_view path) {
  std::string parent = std::filesystem::path(std::string(path)).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

std::string git_ssh_prelude(std::string_view anchor, const std::vector<std::string>& urls) {
  bool any_ssh = false;
  for (const std::string& url : urls) any_ssh = any_ssh || agents::clone::ssh_host_of_url(url).has_value();
  if (!any_ssh) return {};
  const std::filesystem::path grand = std::filesystem::path(std::string(anchor)).parent_path().parent_path();
  if (grand.empty()) return {};
  const std::string dir = transport::remote_path_join(transport::PathStyle::Posix, grand.string(), {"ssh"});
  const std::string control = git_control_options(dir);
  return "VANTORY_GIT_SSHDIR=" + shell_quote(dir) + "\n"
         "mkdir -p \"$VANTORY_GIT_SSHDIR\" 2>/dev/null || true\n"
         "VANTORY_GIT_SSHBASE=\"${GIT_SSH_COMMAND:-$(git config --get core.sshCommand 2>/dev/null || printf '%s' \"${GIT_SSH:-ssh}\")}\"\n"
         "VANTORY_GIT_SSHBIN=\"${VANTORY_GIT_SSHBASE%% *}\"\n"
         "case \"${VANTORY_GIT_SSHBIN##*/}\" in ssh)\n"
         "  VANTORY_GIT_SSHBASE=\"cd / && exec $VANTORY_GIT_SSHBASE\"\n"
         "  [ -n \"${GIT_SSH_VARIANT:-}\" ] || git config --get ssh.variant >/dev/null 2>&1 || export GIT_SSH_VARIANT=ssh\n"
         "esac\n"
         "export GIT_SSH_COMMAND=\"$VANTORY_GIT_SSHBASE\"" + shell_quote(control) + "\n";
}

std::string branch_checkout_block(std::string_view var, bool fetch_from_base) {
  const std::string v(var);
  std::string out = "find \"$" + v + "/.git\" -type f -name '*.lock' -delete 2>/dev/null || true\n";
  out += branch_detection(var);
  out += "if [ -n \"$BRANCH\" ] && [ \"$BRANCH\" != \"HEAD\" ]; then\n";
  if (fetch_from_base)
    out += "  git -C \"$" + v + "\" fetch \"$BASE\" \"+refs/remotes/origin/$BRANCH:refs/remotes/origin/$BRANCH\" >/dev/null 2>&1 || true\n";
  out += "  if git -C \"$" + v + "\" rev-parse --verify \"origin/$BRANCH\" >/dev/null 2>&1; then\n"
         "    git -C \"$" + v + "\" checkout -f -B \"$BRANCH\" \"origin/$BRANCH\" >/dev/null 2>&1 || true\n"
         "  else\n"
         "    git -C \"$" + v + "\" checkout -f -B \"$BRANCH\" >/dev/null 2>&1 || true\n"
         "  fi\n"
         "  git -C \"$" + v + "\" clean -fdq >/dev/null 2>&1 || true\n"
         "fi\n";
  return out;
}

std::string stale_staging_sweep_script(std::string_view dir) {
  // find runs only where a staging folder is there to be judged.
  return "set -u\nDIR=" + shell_quote(dir) +
         "\nfor VANTORY_B in \"$DIR\"/*.building; do\n"
         "  [ ! -e \"$VANTORY_B\" ] || find \"$DIR\" -maxdepth 1 -name '*.building' -mmin +60 -exec rm -rf {} + 2>/dev/null || true\n"
         "  break\n"
         "done\n";
}

std::string carry_files_block(std::string_view var, const std::vector<std::string>& files, std::size_t indent,
                              bool only_missing) {
  if (files.empty()) return {};
  const std::string in(indent, ' ');
  const std::string in2(indent + 4, ' ');
  const std::string v(var);
  const std::string rels = joined_quoted(files);
  if (only_missing) {
    return in + "for rel in " + rels + "; do\n" +
           in + "  if [ ! -e \"$" + v + "/$rel\" ]; then\n" +
           in2 + "mkdir -p \"$(dirname \"$" + v + "/$rel\")\" 2>/dev/null || true\n" +
           in2 + "cp -f \"$BASE/$rel\" \"$" + v + "/$rel\" 2>/dev/null || true\n" +
           in + "  fi\n" +
           in + "done\n";
  }
  return in + "if printf '' | tar -C \"$BASE\" --null -T - -cf - >/dev/null 2>&1; then\n" +
         in + "  printf '%s\\0' " + rels + " | tar -C \"$BASE\" --null -T - -cf - 2>/dev/null | tar -C \"$" + v +
         "\" -xf - 2>/dev/null || true\n" +
         in + "else\n" +
         in + "  for rel in " + rels + "; do\n" +
         in2 + "mkdir -p \"$(dirname \"$" + v + "/$rel\")\" 2>/dev/null || true\n" +
         in2 + "cp -f \"$BASE/$rel\" \"$" + v + "/$rel\" 2>/dev/null || true\n" +
         in + "  done\n" +
         in + "fi\n";
}

std::string clone_copy_script(std::string_view base, std::string_view clone, const std::vector<std::string>& files,
                              const std::optional<std::string>& reopen_branch) {
  std::string middle;
  if (reopen_branch && agents::clone::is_valid_branch_name(*reopen_branch)) {
    const std::string& b = *reopen_branch;
    middle = "      find \"$STAGING/.git\" -type f -name '*.lock' -delete 2>/dev/null || true\n"
             "      REOPEN_GIT=git\n"
             "      if command -v timeout >/dev/null 2>&1; then REOPEN_GIT=\"timeout 30 git\"; fi\n"
             "      if GIT_TERMINAL_PROMPT=0 $REOPEN_GIT -C \"$STAGING\" fetch origin +refs/heads/" + b +
             ":refs/remotes/origin/" + b + " >/dev/null 2>&1 \\\n"
             "        && git -C \"$STAGING\" rev-parse --verify origin/" + b + " >/dev/null 2>&1; then\n"
             "        git -C \"$STAGING\" checkout -f -B " + b + " origin/" + b + " >/dev/null 2>&1 || true\n"
             "        git -C \"$STAGING\" clean -fdq >/dev/null 2>&1 || true\n"
             "      else\n" +
             branch_checkout_block("STAGING", false) + "      fi\n";
  } else {
    std::string block = branch_checkout_block("STAGING", false);
    middle = indented(block, 6);
  }
  return "set -u\nBASE=" + shell_quote(base) + "\nCLONE=" + shell_quote(clone) +
         "\n"
         "if [ ! -e \"$CLONE\" ]; then\n"
         "  mkdir -p \"$(dirname \"$CLONE\")\"\n"
         "  STAGING=\"$CLONE.building\"\n"
         "  rm -rf \"$STAGING\"\n"
         "  if cp --reflink=auto -R \"$BASE\" \"$STAGING\" 2>/dev/null || { rm -rf \"$STAGING\"; cp -R \"$BASE\" \"$STAGING\"; }; then\n"
         "    if [ -d \"$STAGING/.git\" ]; then\n" +
         middle +
         "      printf '%s\\n' '.vantory-*' '.DS_Store' 'Thumbs.db' >> \"$STAGING/.git/info/exclude\" 2>/dev/null || true\n" +
         carry_files_block("STAGING", files, 6, true) +
         "    fi\n"
         "    mv \"$STAGING\" \"$CLONE\" || { rm -rf \"$STAGING\"; exit 1; }\n"
         "  else\n"
         "    rm -rf \"$STAGING\"; exit 1\n"
         "  fi\n"
         "fi\n";
}

std::string manifest_write_script(std::string_view base, std::string_view content) {
  return "set -u\nBASE=" + shell_quote(base) +
         "\n[ -d \"$BASE/.git\" ] || exit 0\n"
         "VANTORY_M=\"$BASE/.git/vantory-seed-manifest\"\n"
         "cat > \"$VANTORY_M.tmp.$$\" <<'VANTORY_SEED_MANIFEST_EOF'\n" +
         std::string(content) +
         "VANTORY_SEED_MANIFEST_EOF\n"
         "mv -f \"$VANTORY_M.tmp.$$\" \"$VANTORY_M\"\n";
}

std::string heavy_dir_pathspecs() {
  std::string out;
  for (std::string_view name : kHeavyDirs) {
    if (!out.empty()) out += ' ';
    out += shell_quote(":(exclude,glob)**/" + std::string(name) + "/**");
  }
  return out;
}

std::string spare_build_step(std::string_view base, std::string_view spare) {
  const std::string specs = heavy_dir_pathspecs();
  std::string publish =
      "if [ \"$VANTORY_PUB\" = 1 ] && [ -n \"$VANTORY_STAMP\" ] && [ -d \"$SPARE/.git\" ]; then\n"
      "  ( cd \"$SPARE\" && \\\n"
      "    { git ls-files --others --ignored --exclude-standard -z -- . " + specs +
      " 2>/dev/null; git ls-files --others --exclude-standard -z -- . " + specs + " 2>/dev/null; } \\\n"
      "    | xargs -0 -r sh -c 'sha256sum -- \"$@\" 2>/dev/null || shasum -a 256 -- \"$@\" 2>/dev/null' sh > .git/vantory-baseline.tmp \\\n"
      "    && mv -f .git/vantory-baseline.tmp .git/vantory-baseline \\\n"
      "    && printf '%s\\n' \"$VANTORY_STAMP\" > .git/vantory-seed-stamp.tmp \\\n"
      "    && mv -f .git/vantory-seed-stamp.tmp .git/vantory-seed-stamp ) >/dev/null 2>&1 || true\n"
      "fi\n";
  std::string script =
      "set -u\nBASE=" + shell_quote(base) + "\nSPARE=" + shell_quote(spare) +
      "\n"
      "STAGING=\"$SPARE.building\"\n"
      "VANTORY_PUB=0\n"
      "[ -e \"$SPARE\" ] && exit 0\n"
      "mkdir \"$STAGING\" 2>/dev/null || exit 0\n" +
      stamp_line("VANTORY_STAMP") +
      "( trap 'kill $(jobs -p) 2>/dev/null; exit 0' TERM; while [ -d \"$STAGING\" ]; do touch \"$STAGING\" 2>/dev/null || true; sleep 120 & wait \"$!\"; done ) >/dev/null 2>&1 </dev/null &\n"
      "VANTORY_HB=$!\n"
      "trap 'kill \"$VANTORY_HB\" 2>/dev/null || true' EXIT\n"
      "git -C \"$BASE\" fetch --all --prune >/dev/null 2>&1 && date +%s > \"$BASE/.git/vantory-last-fetch\" 2>/dev/null || true\n"
      "if cp --reflink=auto -R \"$BASE/.\" \"$STAGING/\" 2>/dev/null || cp -R \"$BASE/.\" \"$STAGING/\"; then\n"
      "  if [ -d \"$STAGING/.git\" ]; then\n" +
      branch_checkout_block("STAGING", false) +
      "    printf '%s\\n' '.vantory-*' '.DS_Store' 'Thumbs.db' >> \"$STAGING/.git/info/exclude\" 2>/dev/null || true\n"
      "  fi\n"
      "  if [ ! -e \"$SPARE\" ]; then mv \"$STAGING\" \"$SPARE\" && VANTORY_PUB=1 || rm -rf \"$STAGING\"; else rm -rf \"$STAGING\"; fi\n"
      "else\n"
      "  rm -rf \"$STAGING\"; exit 0\n"
      "fi\n" +
      publish;
  return "if [ ! -e " + shell_quote(spare) + " ]; then nohup bash -c " + shell_quote(script) +
         " >/dev/null 2>&1 </dev/null & fi\n";
}

std::string untracked_listing_commands(std::string_view clone) {
  const std::string c = shell_quote(clone);
  const std::string specs = heavy_dir_pathspecs();
  return "git -C " + c + " ls-files --others --ignored --exclude-standard -z -- . " + specs + " 2>/dev/null; true\n" +
         "git -C " + c + " ls-files --others --exclude-standard -z -- . " + specs + " 2>/dev/null; true\n";
}

std::string hash_files_command(std::string_view clone) {
  return "cd " + shell_quote(clone) +
         " && xargs -0 -r sh -c 'sha256sum -- \"$@\" 2>/dev/null || shasum -a 256 -- \"$@\" 2>/dev/null' sh; true";
}

std::string manifest_read_block() {
  return "VANTORY_M=\"$BASE/.git/vantory-seed-manifest\"\n"
         "if [ -f \"$VANTORY_M\" ]; then\n"
         "  printf '%s\\n' VANTORY_MANIFEST_BEGIN\n"
         "  cat \"$VANTORY_M\" 2>/dev/null || printf '%s\\n' VANTORY_MANIFEST_UNREADABLE\n"
         "  printf '\\n%s\\n' VANTORY_MANIFEST_END\n"
         "else\n"
         "  printf '%s\\n' VANTORY_MANIFEST_ABSENT\n"
         "fi\n";
}

namespace {

// The lines that set VANTORY_REF to the ref whose files the base tracks
// (empty when it has none).
std::string tracked_ref_lines() {
  return branch_detection("BASE") +
         "VANTORY_REF=\n"
         "if [ -n \"$BRANCH\" ] && [ \"$BRANCH\" != \"HEAD\" ]; then\n"
         "  if git -C \"$BASE\" rev-parse --verify \"origin/$BRANCH\" >/dev/null 2>&1; then\n"
         "    VANTORY_REF=\"origin/$BRANCH\"\n"
         "  elif git -C \"$BASE\" rev-parse --verify \"$BRANCH\" >/dev/null 2>&1; then\n"
         "    VANTORY_REF=\"$BRANCH\"\n"
         "  fi\n"
         "fi\n"
         "if [ -z \"$VANTORY_REF\" ] && git -C \"$BASE\" rev-parse --verify HEAD >/dev/null 2>&1; then VANTORY_REF=HEAD; fi\n";
}

// The lines that set VANTORY_FB and VANTORY_FOID to the branch the base's
// origin/HEAD names and the object origin/<branch> is at, read from the
// files git keeps them in (a loose ref, else packed-refs), as git would
// resolve "origin/<branch>"; both empty where the files cannot tell (the
// name would be ambiguous, another ref store, an odd name).
std::string ref_from_files_lines() {
  return "VANTORY_FB=\n"
         "VANTORY_FOID=\n"
         "VANTORY_G=\"$BASE/.git\"\n"
         "VANTORY_S=\n"
         "[ ! -f \"$VANTORY_G/refs/remotes/origin/HEAD\" ] || { IFS= read -r VANTORY_S < \"$VANTORY_G/refs/remotes/origin/HEAD\" || :; }\n"
         "case \"$VANTORY_S\" in 'ref: refs/remotes/origin/'?*) VANTORY_FB=${VANTORY_S#ref: refs/remotes/origin/};; esac\n"
         "case \"$VANTORY_FB\" in HEAD|*[!A-Za-z0-9._/-]*|*..*|/*|*/|*//*|*.lock|.*|*/.*) VANTORY_FB=;; esac\n"
         "if [ -n \"$VANTORY_FB\" ]; then\n"
         "  VANTORY_N=\"origin/$VANTORY_FB\"\n"
         "  VANTORY_P=\n"
         "  [ ! -f \"$VANTORY_G/packed-refs\" ] || { IFS= read -r -d '' VANTORY_P < \"$VANTORY_G/packed-refs\" || :; }\n"
         "  VANTORY_P=$'\\n'\"$VANTORY_P\"\n"
         // The names git tries before refs/remotes/<name>.
         "  if [ ! -e \"$VANTORY_G/$VANTORY_N\" ] && [ ! -e \"$VANTORY_G/refs/$VANTORY_N\" ] && [ ! -e \"$VANTORY_G/refs/tags/$VANTORY_N\" ] \\\n"
         "    && [ ! -e \"$VANTORY_G/refs/heads/$VANTORY_N\" ]; then\n"
         "    case \"$VANTORY_P\" in\n"
         "      *\" refs/$VANTORY_N\"$'\\n'*|*\" refs/tags/$VANTORY_N\"$'\\n'*|*\" refs/heads/$VANTORY_N\"$'\\n'*) ;;\n"
         "      *)\n"
         "        if [ -f \"$VANTORY_G/refs/remotes/$VANTORY_N\" ]; then\n"
         "          IFS= read -r VANTORY_FOID < \"$VANTORY_G/refs/remotes/$VANTORY_N\" || :\n"
         "        else\n"
         "          case \"$VANTORY_P\" in *\" refs/remotes/$VANTORY_N\"$'\\n'*)\n"
         "            VANTORY_FOID=${VANTORY_P%%\" refs/remotes/$VANTORY_N\"$'\\n'*}\n"
         "            VANTORY_FOID=${VANTORY_FOID##*$'\\n'};;\n"
         "          esac\n"
         "        fi;;\n"
         "    esac\n"
         "  fi\n"
         "  case \"$VANTORY_FOID\" in *[!0-9a-f]*) VANTORY_FOID=;; esac\n"
         "  case \"${#VANTORY_FOID}\" in 40|64) ;; *) VANTORY_FOID=;; esac\n"
         "fi\n"
         "[ -n \"$VANTORY_FOID\" ] || VANTORY_FB=\n";
}

}  // namespace

std::string tracked_block() {
  return tracked_ref_lines() +
         "printf '%s\\n' VANTORY_TRACKED_BEGIN\n"
         "if [ -n \"$VANTORY_REF\" ]; then git -C \"$BASE\" ls-tree -r --name-only -z \"$VANTORY_REF\" 2>/dev/null || true; fi\n"
         "printf '%s\\n' VANTORY_TRACKED_END\n";
}

namespace {

std::string freshen_block() {
  // bash's own clock and read: a launch whose base is fresh starts no program here.
  return "  VANTORY_MARK=\"$BASE/.git/vantory-last-fetch\"\n"
         "  printf -v VANTORY_NOW '%(%s)T' -1 2>/dev/null || VANTORY_NOW=$(date +%s 2>/dev/null || echo 0)\n"
         "  VANTORY_LAST=0\n"
         "  [ ! -f \"$VANTORY_MARK\" ] || { IFS= read -r VANTORY_LAST < \"$VANTORY_MARK\" || :; }\n"
         "  case \"$VANTORY_LAST\" in *[!0-9]*|'') VANTORY_LAST=0;; esac\n"
         "  VANTORY_FRESHEN=skipped\n"
         "  if [ \"$VANTORY_NOW\" -lt \"$VANTORY_LAST\" ] || [ \"$((VANTORY_NOW - VANTORY_LAST))\" -ge 90 ]; then\n"
         "    if command -v timeout >/dev/null 2>&1; then\n"
         "      timeout 10 git -C \"$BASE\" fetch --prune origin >/dev/null 2>&1\n"
         "      VANTORY_FRC=$?\n"
         "      if [ \"$VANTORY_FRC\" -eq 0 ]; then VANTORY_FRESHEN=fetched; date +%s > \"$VANTORY_MARK\" 2>/dev/null || true\n"
         "      elif [ \"$VANTORY_FRC\" -eq 124 ]; then VANTORY_FRESHEN=timeout\n"
         "      else VANTORY_FRESHEN=failed; fi\n"
         "    else\n"
         "      VANTORY_OK=\"$BASE/.git/vantory-last-fetch.ok\"\n"
         "      rm -f \"$VANTORY_OK\"\n"
         "      ( git -C \"$BASE\" fetch --prune origin >/dev/null 2>&1 && : > \"$VANTORY_OK\" ) &\n"
         "      VANTORY_FPID=$!\n"
         "      VANTORY_W=0\n"
         "      while [ \"$VANTORY_W\" -lt 10 ] && kill -0 \"$VANTORY_FPID\" 2>/dev/null; do\n"
         "        sleep 1\n"
         "        VANTORY_W=$((VANTORY_W + 1))\n"
         "      done\n"
         "      if kill -0 \"$VANTORY_FPID\" 2>/dev/null; then VANTORY_FRESHEN=timeout; else VANTORY_FRESHEN=failed; fi\n"
         "      kill \"$VANTORY_FPID\" 2>/dev/null || true\n"
         "      wait \"$VANTORY_FPID\" 2>/dev/null || true\n"
         "      if [ -f \"$VANTORY_OK\" ]; then VANTORY_FRESHEN=fetched; date +%s > \"$VANTORY_MARK\" 2>/dev/null || true; fi\n"
         "      rm -f \"$VANTORY_OK\"\n"
         "    fi\n"
         "  fi\n"
         "  printf '%s%s\\n' VANTORY_FRESHEN= \"$VANTORY_FRESHEN\"\n";
}

}  // namespace

namespace {

// The probe's variables and its clone-or-freshen of the base, leaving that
// part's status in VANTORY_RC; git's SSH prelude goes between the two.
std::string probe_variables(std::string_view base, std::string_view spare, std::string_view origin) {
  return "set -u\nBASE=" + shell_quote(base) + "\nSPARE=" + shell_quote(spare) + "\nORIGIN=" + shell_quote(origin) +
         "\n";
}

// The lines that set VANTORY_OU to 1 when the base's origin is $ORIGIN, else
// 0. git answers, and the base keeps what it answered beside its config
// (".git/vantory-origin-stamp": the origin, a line break, the config's text):
// while the config is byte for byte the one git read, a launch reads the
// two files instead of starting git. A config that includes other files is
// always git's to read, and so is an origin with a line break in it.
std::string origin_is_lines() {
  const std::string stamp = "\"$BASE/.git/" + std::string(kOriginStampName) + "\"";
  return "VANTORY_OU=0\n"
         "if [ -d \"$BASE/.git\" ]; then\n"
         "  VANTORY_C=\n"
         "  [ ! -f \"$BASE/.git/config\" ] || { IFS= read -r -d '' VANTORY_C < \"$BASE/.git/config\" || :; }\n"
         "  VANTORY_CS=0\n"
         "  case \"$ORIGIN\" in *$'\\n'*) ;; *) case \"$VANTORY_C\" in ''|*[Ii][Nn][Cc][Ll][Uu][Dd][Ee]*) ;; *) VANTORY_CS=1;; esac;; esac\n"
         "  VANTORY_K=\n"
         "  [ \"$VANTORY_CS\" != 1 ] || [ ! -f " + stamp + " ] || { IFS= read -r -d '' VANTORY_K < " + stamp + " || :; }\n"
         "  if [ -n \"$VANTORY_K\" ] && [ \"$VANTORY_K\" = \"$ORIGIN\"$'\\n'\"$VANTORY_C\" ]; then\n"
         "    VANTORY_OU=1\n"
         "  elif [ \"$(git -C \"$BASE\" config --get remote.origin.url 2>/dev/null)\" = \"$ORIGIN\" ]; then\n"
         "    VANTORY_OU=1\n"
         "    [ \"$VANTORY_CS\" != 1 ] || { printf '%s\\n%s' \"$ORIGIN\" \"$VANTORY_C\" > \"$BASE/.git/" + std::string(kOriginStampName) +
         ".$$\" && mv -f \"$BASE/.git/" + std::string(kOriginStampName) + ".$$\" " + stamp + " || rm -f \"$BASE/.git/" +
         std::string(kOriginStampName) + ".$$\"; } 2>/dev/null\n"
         "  fi\n"
         "fi\n";
}

std::string clone_or_freshen_block() {
  // "--" keeps an origin that begins with "-" (such as --upload-pack=cmd)
  // from being read as an option of git clone.
  return origin_is_lines() + "if [ \"$VANTORY_OU\" = 1 ]; then\n" +
         freshen_block() +
         "else\n"
         "  rm -rf \"$BASE\" \"$SPARE\"\n"
         "  mkdir -p \"$(dirname \"$BASE\")\"\n"
         "  git clone -- \"$ORIGIN\" \"$BASE\"\n"
         "fi\n"
         "VANTORY_RC=$?\n";
}

std::string probe_tail(bool probe_tracked) {
  return manifest_read_block() + (probe_tracked ? tracked_block() : std::string()) + "exit \"$VANTORY_RC\"\n";
}

}  // namespace

std::string probe_base_script(std::string_view base, std::string_view spare, std::string_view origin,
                              bool probe_tracked) {
  return probe_variables(base, spare, origin) + git_ssh_prelude(base, {std::string(origin)}) +
         clone_or_freshen_block() + probe_tail(probe_tracked);
}

std::string tracked_probe_script(std::string_view base) {
  return "set -u\nBASE=" + shell_quote(base) + "\n" + manifest_read_block() + tracked_block();
}

std::string seeded_check_script(std::string_view base) {
  const std::string complete = transport::remote_path_join(transport::PathStyle::Posix, base, {".vantory-seed-complete"});
  return "if [ -e " + shell_quote(complete) + " ]; then echo 1; else mkdir -p " + shell_quote(base) +
         "; echo 0; fi\n";
}

std::string content_test_script(std::string_view base, std::string_view spare) {
  const std::string complete = transport::remote_path_join(transport::PathStyle::Posix, base, {".vantory-seed-complete"});
  return "if [ -n \"$(find " + shell_quote(base) +
         " -mindepth 1 -maxdepth 1 ! -name .git ! -name '.vantory-*' ! -name .DS_Store ! -name Thumbs.db -print -quit 2>/dev/null)\" ]; then rm -rf " +
         shell_quote(spare) + "; : > " + shell_quote(complete) + "; echo 1; else echo 0; fi\n";
}

std::string base_git_config_script(std::string_view base, std::string_view text) {
  const std::string git_dir = transport::remote_path_join(transport::PathStyle::Posix, base, {".git"});
  const std::string config = transport::remote_path_join(transport::PathStyle::Posix, git_dir, {"config"});
  const std::string tmp = config + ".vantory-tmp";
  return "if [ -d " + shell_quote(git_dir) + " ]; then printf '%s' " + shell_quote(text) + " > " + shell_quote(tmp) +
         " && mv -f " + shell_quote(tmp) + " " + shell_quote(config) + " || rm -f " + shell_quote(tmp) +
         "; fi\n";
}

namespace {

std::string step_marker(std::string_view name) {
  return "printf '" + std::string(kStepPrefix) + std::string(name) + " rc=%s\\n' \"$?\"\n";
}

std::string step_subshell(std::string_view command, bool read) {
  return "( " + std::string(command) + ")" + (read ? "" : " 1>&2") + " < /dev/null\n";
}

}  // namespace

std::string wrap_step(std::string_view name, std::string_view command, bool read) {
  // A step with nothing to do needs no subshell (a fork on the host).
  if (command == ":\n") return ":\n" + step_marker(name);
  return step_subshell(command, read) + step_marker(name);
}

std::string guarded_step(std::string_view name, std::string_view guard, std::string_view command, bool read,
                         std::string_view idle) {
  return "if " + std::string(guard) + "; then\n" + step_subshell(command, read) + "else\n" +
         (idle.empty() ? std::string(":\n") : std::string(idle)) + "fi\n" + step_marker(name);
}

std::string conf_step(const SupportFiles& s) {
  return "set -u\nCONF=" + shell_quote(s.tmux_conf_path) + "\n" + made_folder(remote_parent(s.tmux_conf_path)) +
         atomic_write("CONF", s.tmux_conf_text, "644", "rc") + "exit \"$rc\"\n";
}

std::string conf_source_start(const SupportFiles& s) {
  return "tmux -L " + shell_quote(kTmuxSocket) + " source-file " + shell_quote(s.tmux_conf_path) +
         " < /dev/null > /dev/null 2>&1 &\nVANTORY_SOURCING=$!\n";
}

std::string hooks_step(const SupportFiles& s) {
  return "set -u\nHOOK=" + shell_quote(s.hook_path) + "\nSETTINGS=" + shell_quote(s.settings_path) + "\n" +
         made_folder(remote_parent(s.hook_path)) +
         atomic_write("HOOK", s.hook_text, "755", "rc") +
         atomic_write("SETTINGS", s.settings_text, "644", "") + "exit \"$rc\"\n";
}

namespace {

// "=" names the session exactly: tmux would otherwise take a session the
// name only begins (the agent's "-shell" session once the agent's ended).
std::string has_session_command(std::string_view session) {
  return "tmux -L " + shell_quote(kTmuxSocket) + " has-session -t " + shell_quote("=" + std::string(session)) +
         " 2>/dev/null";
}

}  // namespace

std::string probe_step(const SupportFiles& s) {
  return has_session_command(s.session) + "; printf '%s\\n' \"$?\"\n";
}

std::string install_step(std::string_view base, const std::optional<std::vector<std::string>>& command) {
  if (!command || command->empty()) return ":\n";
  const std::string marker = transport::remote_path_join(transport::PathStyle::Posix, base, {".vantory-deps-installed"});
  return "export NVM_DIR=\"$HOME/.nvm\"; [ -s \"$NVM_DIR/nvm.sh\" ] && . \"$NVM_DIR/nvm.sh\" >/dev/null 2>&1; MARKER=" +
         shell_quote(marker) + "; if [ ! -e \"$MARKER\" ]; then cd " + shell_quote(base) + " && " +
         joined_quoted(*command) + " && : > \"$MARKER\"; fi; true\n";
}

std::string claim_step(const BatchInputs& in) {
  if (in.reopened_branch) return "echo VANTORY_CLAIM=none\n";
  return "set -u\nSPARE=" + shell_quote(in.spare) + "\nCLONE=" + shell_quote(in.clone) + "\nBASE=" + shell_quote(in.base) +
         "\n"
         "if [ -e \"$CLONE\" ]; then\n"
         "  echo VANTORY_CLAIM=reused\n"
         "elif [ -d \"$SPARE/.git\" ]; then\n"
         "  mkdir -p \"$(dirname \"$CLONE\")\"\n"
         "  if mv \"$SPARE\" \"$CLONE\"; then\n" +
         branch_checkout_block("CLONE", true) + carry_files_block("CLONE", in.carried, 4, false) +
         "    echo VANTORY_CLAIM=spare\n"
         "  else\n"
         "    echo VANTORY_CLAIM=none\n"
         "  fi\n"
         "else\n"
         "  rm -rf \"$SPARE\"\n"
         "  echo VANTORY_CLAIM=none\n"
         "fi\n";
}

std::string nested_step(std::string_view clone, const std::vector<NestedSeed>& nested) {
  if (nested.empty()) return ":\n";
  // "--" keeps a URL that begins with "-" from being read as an option.
  std::string out = "set -u\nCLONE=" + shell_quote(clone) +
                    "\n"
                    "rc=0\n"
                    "seed_one() {\n"
                    "  DIR=\"$1\"; URL=\"$2\"\n"
                    "  if [ -d \"$DIR/.git\" ] && [ \"$(git -C \"$DIR\" config --get remote.origin.url 2>/dev/null)\" = \"$URL\" ]; then\n"
                    "    git -C \"$DIR\" pull --ff-only >/dev/null 2>&1 || true\n"
                    "  else\n"
                    "    mkdir -p \"$(dirname \"$DIR\")\"\n"
                    "    n=0\n"
                    "    while :; do\n"
                    "      rm -rf \"$DIR\"\n"
                    "      git clone -- \"$URL\" \"$DIR\" && break\n"
                    "      n=$((n+1)); [ \"$n\" -ge 3 ] && return 1\n"
                    "      sleep 2\n"
                    "    done\n"
                    "  fi\n"
                    "}\n";
  for (const NestedSeed& n : nested) out += "seed_one \"$CLONE\"/" + shell_quote(n.rel) + " " + shell_quote(n.url) + " || rc=1\n";
  out += "exit \"$rc\"\n";
  return out;
}

std::string trust_step(std::string_view clone, std::string_view clones_root) {
  // One read-change-write of ~/.claude.json under the lock every writer of
  // the host's settings files takes; the link the file may be is followed, and
  // the new text goes to a temporary file beside the real file that replaces
  // it in one rename, so no writer's change is lost and no reader sees a part.
  // A file that is no JSON object (or empty) is left alone. A file whose
  // digest is the one the clone noted when it last found or set its trust
  // there (".git/vantory-trust-stamp") still holds that trust: jq, whose
  // start is the step's whole cost, runs only for a file that changed.
  constexpr std::string_view kFile = kTrustFile;
  return "set -u\n"
         "A=" + shell_quote(clone) + "\nB=" + shell_quote(clones_root) + "\n"
         "f=\"$HOME\"/" + shell_quote(kFile) + "\n"
         "s=skip\n" +
         transport::remote_settings_target_lines("f", "t") +
         "k=\"$A/.git/" + std::string(kTrustStampName) + "\"\n"
         "h=\n"
         "[ ! -f \"$t\" ] || { h=$(sha256sum -- \"$t\" 2>/dev/null) || h=; h=${h%% *}; }\n"
         "n=\n"
         "[ ! -f \"$k\" ] || { IFS= read -r n < \"$k\" || :; }\n"
         "if [ -n \"$h\" ] && [ \"$n\" = \"$h $B $t\" ]; then\n"
         "  s=already\n"
         "else\n"
         "{\n"
         "  if ! command -v flock >/dev/null 2>&1 || flock -w 10 9; then\n" +
         transport::remote_settings_target_lines("f", "t") +
         "    h=\n"
         "    [ ! -f \"$t\" ] || { h=$(sha256sum -- \"$t\" 2>/dev/null) || h=; h=${h%% *}; }\n"
         "    if [ -e \"$t\" ] && jq -e --arg a \"$A\" --arg b \"$B\" "
         "'.projects[$a].hasTrustDialogAccepted == true and .projects[$b].hasTrustDialogAccepted == true' \"$t\" >/dev/null 2>&1; then\n"
         "      s=already\n"
         "    elif tmp=$(mktemp \"$t.vantory.XXXXXX\" 2>/dev/null); then\n"
         "      [ ! -e \"$t\" ] || chmod --reference=\"$t\" \"$tmp\" 2>/dev/null || true\n"
         "      if { if [ -e \"$t\" ]; then cat -- \"$t\"; else printf '%s' '{}'; fi; } "
         "| jq --arg a \"$A\" --arg b \"$B\" "
         "'.projects[$a].hasTrustDialogAccepted = true | .projects[$b].hasTrustDialogAccepted = true' > \"$tmp\" 2>/dev/null \\\n"
         "        && [ -s \"$tmp\" ] && { sync \"$tmp\" 2>/dev/null || true; } && mv -f -- \"$tmp\" \"$t\"; then\n"
         "        s=set\n"
         "      else\n"
         "        rm -f -- \"$tmp\"\n"
         "      fi\n"
         "    fi\n"
         "    if [ \"$s\" != skip ] && [ -d \"$A/.git\" ]; then\n"
         "      if [ \"$s\" = set ]; then h=$(sha256sum -- \"$t\" 2>/dev/null) || h=; h=${h%% *}; fi\n"
         "      [ -z \"$h\" ] || printf '%s\\n' \"$h $B $t\" > \"$k\" 2>/dev/null || true\n"
         "    fi\n"
         "  fi\n"
         "} 9>>\"$HOME\"/" + shell_quote(transport::remote_settings_lock_name(kFile)) + "\n"
         "fi\n"
         "echo VANTORY_TRUST=$s\n";
}

std::string conv_step(std::string_view clone) {
  // The folder Claude Code itself keeps the clone's transcripts in.
  const std::string folder = hydrate::cli_project_dir_name(std::filesystem::path(std::string(clone)));
  // bash's own glob: no program starts. An unmatched pattern stays as it is.
  return "for f in \"$HOME/.claude/projects/\"" + shell_quote(folder) +
         "\"/\"*.jsonl; do if [ -e \"$f\" ]; then echo 1; else echo 0; fi; break; done\n";
}

std::string sidecar_step(std::string_view base, std::string_view clone) {
  return "set -u\nBASE=" + shell_quote(base) + "\nCLONE=" + shell_quote(clone) +
         "\n"
         "VANTORY_SC=\"$CLONE/.git/vantory-baseline\"\n"
         "VANTORY_ST=\"$CLONE/.git/vantory-seed-stamp\"\n" +
         stamp_line("VANTORY_WANT") +
         "VANTORY_HAVE=$(cat \"$VANTORY_ST\" 2>/dev/null || true)\n"
         "VANTORY_SRC=1\n"
         "if [ -n \"$VANTORY_WANT\" ] && [ \"$VANTORY_WANT\" = \"$VANTORY_HAVE\" ] && [ -f \"$VANTORY_SC\" ]; then cat \"$VANTORY_SC\" && VANTORY_SRC=0; fi\n"
         "rm -f \"$VANTORY_SC\" \"$VANTORY_ST\"\n"
         "exit \"$VANTORY_SRC\"\n";
}

namespace {

std::string batch_prelude(const BatchInputs& in) {
  std::vector<std::string> urls;
  if (in.origin) urls.push_back(*in.origin);
  for (const NestedSeed& n : in.nested) urls.push_back(n.url);
  return git_ssh_prelude(in.base, urls);
}

// The guard of a step that writes `files` (path, text, executable): true
// unless each file holds its text already (and is executable where asked).
std::string unless_written(const std::vector<std::tuple<std::string, std::string, bool>>& files) {
  std::string out = "VANTORY_WRITE=0\n";
  for (const auto& [path, text, executable] : files)
    out += "VANTORY_F=" + shell_quote(path) + "\n" + holds_text_lines("VANTORY_F", with_final_newline(text)) +
           "[ \"$VANTORY_HOLDS\" = 1 ]" + (executable ? " && [ -x \"$VANTORY_F\" ]" : "") + " || VANTORY_WRITE=1\n";
  return out + "[ \"$VANTORY_WRITE\" = 1 ]";
}

// The digest of the file the trust step reads, begun in the background
// (its output on descriptor 8) so that it is ready by the trust step.
std::string trust_digest_start() {
  return "VANTORY_TF=\"$HOME\"/" + shell_quote(kTrustFile) + "\n" +
         transport::remote_settings_target_lines("VANTORY_TF", "VANTORY_TT") +
         "VANTORY_TD=0\n"
         "if [ -f \"$VANTORY_TT\" ]; then exec 8< <(sha256sum -- \"$VANTORY_TT\" 2>/dev/null) && VANTORY_TD=1; fi\n";
}

// The trust step's guard: false while the clone's trust stamp names the
// file's digest (the step itself would find its trust there and do nothing).
std::string trust_guard(std::string_view clone, std::string_view clones_root) {
  return "VANTORY_TH=\n"
         "if [ \"$VANTORY_TD\" = 1 ]; then read -r VANTORY_TH _ <&8 || :; exec 8<&-; fi\n"
         "VANTORY_TN=\n"
         "VANTORY_TK=" + shell_quote(std::string(clone) + "/.git/" + std::string(kTrustStampName)) + "\n"
         "[ ! -f \"$VANTORY_TK\" ] || { IFS= read -r VANTORY_TN < \"$VANTORY_TK\" || :; }\n"
         "[ -z \"$VANTORY_TH\" ] || [ \"$VANTORY_TN\" != \"$VANTORY_TH \"" + shell_quote(clones_root) + "\" $VANTORY_TT\" ]";
}

// What gc, conf and hooks have to do, asked before the batch (their tests
// touch no clone, so a folded script asks them while the gate's tmux client
// runs): VANTORY_WORK_<STEP> is 1 where the step has work.
std::string early_guards(const BatchInputs& in) {
  const auto remember = [](std::string_view var, std::string_view guard) {
    return "if " + std::string(guard) + "; then " + std::string(var) + "=1; else " + std::string(var) + "=0; fi\n";
  };
  std::string out = remember("VANTORY_WORK_GC", "VANTORY_B=\nfor VANTORY_B in " + shell_quote(remote_parent(in.spare)) +
                                                    "/*.building; do break; done\n[ -e \"$VANTORY_B\" ]");
  if (in.support) {
    const SupportFiles& s = *in.support;
    out += remember("VANTORY_WORK_CONF", unless_written({{s.tmux_conf_path, s.tmux_conf_text, false}}));
    out += remember("VANTORY_WORK_HOOKS",
                    unless_written({{s.hook_path, s.hook_text, true}, {s.settings_path, s.settings_text, false}}));
  }
  return out;
}

// The batch's steps, after early_guards. The steps of an unchanged relaunch
// have nothing to do: bash's own tests find that in the batch's shell, and a
// step's subshell (a fork) starts only for work. With `alive_known`, the
// probe's answer is $VANTORY_ALIVE, which the folded script's gate took: no
// second tmux client.
std::string batch_steps(const BatchInputs& in, bool alive_known = false) {
  std::string out = guarded_step("gc", "[ \"$VANTORY_WORK_GC\" = 1 ]", stale_staging_sweep_script(remote_parent(in.spare)),
                                 false);
  if (in.support) {
    const SupportFiles& s = *in.support;
    out += guarded_step("conf", "[ \"$VANTORY_WORK_CONF\" = 1 ]", conf_step(s), false);
    // The application's tmux server reads the file while the batch goes on;
    // the batch ends once it has.
    out += conf_source_start(s);
    out += guarded_step("hooks", "[ \"$VANTORY_WORK_HOOKS\" = 1 ]", hooks_step(s), false);
    if (alive_known) {
      out += "printf '%s\\n' \"$VANTORY_ALIVE\"\nprintf '" + std::string(kStepPrefix) + "probe rc=%s\\n' \"$?\"\n";
    } else {
      out += wrap_step("probe", probe_step(*in.support), true);
    }
  }
  out += wrap_step("install", install_step(in.base, in.deps_command), false);
  out += wrap_step("manifest", in.manifest_stored ? std::string(":\n") : manifest_write_script(in.base, in.manifest_text),
                   false);
  const std::string no_clone = "[ ! -e " + shell_quote(in.clone) + " ]";
  out += in.reopened_branch ? wrap_step("claim", claim_step(in), true)
                            : guarded_step("claim", no_clone, claim_step(in), true, "echo VANTORY_CLAIM=reused\n");
  out += guarded_step("clone", no_clone, clone_copy_script(in.base, in.clone, in.carried, in.reopened_branch), false);
  out += wrap_step("nested", nested_step(in.clone, in.nested), false);
  out += guarded_step("spare", "[ ! -e " + shell_quote(in.spare) + " ]", spare_build_step(in.base, in.spare), false);
  out += guarded_step("trust", trust_guard(in.clone, in.clones_root), trust_step(in.clone, in.clones_root), true,
                      "echo VANTORY_TRUST=already\n");
  for (const auto& [name, script] : in.reads) out += wrap_step(name, with_final_newline(script), true);
  if (in.kind == LaunchKind::Relaunch) {
    // bash's own glob and test, in the batch's shell.
    out += "{ " + conv_step(in.clone) + "} < /dev/null\n" + step_marker("conv");
  } else {
    out += wrap_step("sidecar", sidecar_step(in.base, in.clone), true);
    out += "printf '" + std::string(kStepPrefix) + "baseline rc=0\\n'\n";
    out += untracked_listing_commands(in.clone);
  }
  if (in.support) out += "wait \"$VANTORY_SOURCING\" 2>/dev/null || :\n";
  return out;
}

}  // namespace

std::string launch_batch_script(const BatchInputs& in) {
  return batch_prelude(in) + trust_digest_start() + early_guards(in) + batch_steps(in);
}

std::string read_at_once(std::string_view script) {
  // bash -s reads its script from the pipe a byte at a time (so as to leave
  // the rest to the commands it starts); "$(</dev/stdin)" takes the rest at
  // once (bash reads it itself, without a cat: bash 5.2 without a fork
  // either), and none of seeding's scripts reads its standard input.
  return "eval \"$(</dev/stdin)\"\n" + std::string(script);
}

std::string folded_launch_script(const BatchInputs& in, const std::vector<std::string>& config_rels,
                                 bool probe_tracked, const std::optional<std::string>& session_gate) {
  const std::string origin = in.origin.value_or(std::string());
  std::string out = probe_variables(in.base, in.spare, origin) + batch_prelude(in);
  // The gate's tmux client runs beside the base's checks; its answer is
  // awaited where the batch would begin.
  if (session_gate) out += has_session_command(*session_gate) + " < /dev/null > /dev/null &\nVANTORY_GATE=$!\n";
  out += trust_digest_start();
  out += clone_or_freshen_block();
  // The base is as foreseen when its stored manifest is the expected one byte
  // for byte and its ref tracks none of the configuration files (literal
  // paths: a name with "*" or ":" is no pattern); an ls-tree that fails
  // counts as foreseen not.
  out += "VANTORY_FOLD=0\n"
         "VANTORY_M=\"$BASE/.git/" + std::string(kManifestName) + "\"\n" + holds_text_lines("VANTORY_M", in.manifest_text) +
         "if [ \"$VANTORY_RC\" -eq 0 ] && [ \"$VANTORY_HOLDS\" = 1 ]; then\n";
  if (config_rels.empty()) {
    out += "  VANTORY_FOLD=1\n";
  } else {
    // git's answer for an object and these paths is kept in
    // ".git/vantory-fold-stamp"; while origin/<branch> is at that object (the
    // ref files tell), the launch reads the stamp instead of starting git.
    const std::string rels = joined_quoted(config_rels);
    const std::string stamp = "\"$BASE/.git/" + std::string(kFoldStampName) + "\"";
    out += indented(ref_from_files_lines(), 2) +
           "  VANTORY_FK=\n"
           "  [ -z \"$VANTORY_FOID\" ] || VANTORY_FK=\"$VANTORY_FOID refs/remotes/origin/$VANTORY_FB\"$'\\n'" +
           shell_quote(rels) +
           "\n"
           "  VANTORY_FS=\n"
           "  [ -z \"$VANTORY_FK\" ] || [ ! -f " + stamp + " ] || { IFS= read -r -d '' VANTORY_FS < " + stamp + " || :; }\n"
           "  if [ -n \"$VANTORY_FK\" ] && [ \"$VANTORY_FS\" = \"$VANTORY_FK\" ]; then\n"
           "    VANTORY_FOLD=1\n"
           "  else\n" +
           indented(tracked_ref_lines(), 4) +
           "    if [ -z \"$VANTORY_REF\" ]; then\n"
           "      VANTORY_FOLD=1\n"
           "    else\n"
           // git read the same ref: its answer is asked of the object the
           // files named, so that it is that object's answer the stamp keeps.
           "      VANTORY_LT=$VANTORY_REF\n"
           "      [ -z \"$VANTORY_FK\" ] || [ \"$VANTORY_REF\" != \"origin/$VANTORY_FB\" ] || VANTORY_LT=$VANTORY_FOID\n"
           "      if VANTORY_T=$(GIT_LITERAL_PATHSPECS=1 git -C \"$BASE\" ls-tree -r --name-only \"$VANTORY_LT\" -- " +
           rels +
           " 2>/dev/null) && [ -z \"$VANTORY_T\" ]; then\n"
           "        VANTORY_FOLD=1\n"
           "        if [ -n \"$VANTORY_FK\" ] && [ \"$VANTORY_LT\" = \"$VANTORY_FOID\" ]; then\n"
           "          { printf '%s' \"$VANTORY_FK\" > \"$BASE/.git/" + std::string(kFoldStampName) + ".$$\" && mv -f \"$BASE/.git/" +
           std::string(kFoldStampName) + ".$$\" " + stamp + " || rm -f \"$BASE/.git/" + std::string(kFoldStampName) +
           ".$$\"; } 2>/dev/null\n"
           "        fi\n"
           "      fi\n"
           "    fi\n"
           "  fi\n";
  }
  out += "fi\n";
  // The gate's answer is the batch's probe too: the session stays absent
  // while the agent's launch locks are held.
  const bool alive_known = session_gate && in.support && in.support->session == *session_gate;
  // Not indented: the guards hold texts of many lines.
  out += "if [ \"$VANTORY_FOLD\" = 1 ]; then\n" + early_guards(in) + "fi\n";
  if (session_gate)
    out += "wait \"$VANTORY_GATE\"\n"
           "VANTORY_GATE=$?\n"
           "VANTORY_ALIVE=1\n"
           "if [ \"$VANTORY_FOLD\" = 1 ]; then\n"
           "  VANTORY_ALIVE=$VANTORY_GATE\n"
           "  [ \"$VANTORY_ALIVE\" != 0 ] || VANTORY_FOLD=0\n"
           "fi\n";
  out += "if [ \"$VANTORY_FOLD\" != 1 ]; then\n"
         "  printf '%s\\n' VANTORY_FOLD=0\n" +
         indented(probe_tail(probe_tracked), 2) +
         "fi\n"
         "printf '%s\\n' VANTORY_FOLD=1\n"
         "set +u\n" +
         batch_steps(in, alive_known);
  return out;
}

}  // namespace remote_seed
