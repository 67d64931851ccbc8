// The hooks script's text.
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"

namespace claude_hooks {

namespace {

// Runs under any bash from 3.2 on (the one macOS ships). Ids are checked
// against an explicit character list rather than ranges, which some locales
// widen.
constexpr std::string_view kScript = R"SCRIPT(#!/usr/bin/env bash
# Vantory's Claude Code hook. Claude Code runs it as "bash <this file> <word>"
# with the hook's JSON payload on standard input; it records the agent's state
# as window options on the tmux window of $TMUX_PANE, and always exits 0.
set -u

[ -n "${TMUX:-}" ] && [ -n "${TMUX_PANE:-}" ] || exit 0

input=''
if [ ! -t 0 ]; then
  IFS= read -r -d '' input || true
fi

id_chars='ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-'

# An id that may name a file: only the characters above, never empty.
is_id() {
  case $1 in
    '' | *[!$id_chars]*) return 1 ;;
  esac
  return 0
}

if command -v jq >/dev/null 2>&1; then has_jq=1; else has_jq=0; fi

# The payload's member $1: with jq its value; without, on each line the last
# member of that name whose value is a non-empty string (up to the next
# double quote), the first line that has one winning.
field() {
  if [ "$has_jq" = 1 ]; then
    printf '%s' "$input" 2>/dev/null | jq -r --arg k "$1" '.[$k] // empty' 2>/dev/null
  else
    printf '%s\n' "$input" 2>/dev/null |
      LC_ALL=C sed -nE "/.*\"$1\"[[:space:]]*:[[:space:]]*\"([^\"]+)\".*/{s//\\1/p;q;}" 2>/dev/null
  fi
}

opt_set() { tmux set-option -w -t "$TMUX_PANE" "$1" "$2" >/dev/null 2>&1; }
opt_unset() { tmux set-option -w -t "$TMUX_PANE" -u "$1" >/dev/null 2>&1; }
state_now() { tmux show-option -wqv -t "$TMUX_PANE" @vantory_claude_state 2>/dev/null; }

# Whether line $1 is one of the lines of $2.
in_lines() {
  case $'\n'"$2"$'\n' in
    *$'\n'"$1"$'\n'*) return 0 ;;
  esac
  return 1
}

# Whether directory $1 holds anything.
has_entries() {
  [ -d "$1" ] || return 1
  local f
  for f in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ -e "$f" ] || [ -L "$f" ]; then return 0; fi
  done
  return 1
}

# A session id that is not a plain id is never stored and never names a
# marker directory.
sid=$(field session_id)
is_id "$sid" || sid=''
[ -n "$sid" ] && opt_set @vantory_claude_session_id "$sid"

# Only running subagents and workflows keep the agent working.
working_filter='[.background_tasks[]? | select(.status == "running" and (.type == "subagent" or .type == "workflow"))] | length > 0'
# Every running task a restart of the computer would end.
restart_filter='[.background_tasks[]? | select(.status == "running" and .type != "monitor" and .type != "dream" and .type != "auto-mode scan" and .type != "cloud session")] | length > 0'

marks="${TMPDIR:-/tmp}"
subagents="$marks/vantory-subagents"
monitors="$marks/vantory-monitors"

case "${1:-}" in
  busy)
    opt_set @vantory_claude_state busy
    ;;
  attention)
    opt_set @vantory_claude_state attention
    ;;
  substart)
    aid=$(field agent_id)
    is_id "$aid" || aid=''
    if [ -n "$sid" ] && [ -n "$aid" ]; then
      mkdir -p "$subagents/$sid" 2>/dev/null && : >"$subagents/$sid/$aid" 2>/dev/null
    fi
    [ "$(state_now)" = attention ] || opt_set @vantory_claude_state busy
    ;;
  substop)
    aid=$(field agent_id)
    is_id "$aid" || aid=''
    if [ -n "$sid" ] && [ -n "$aid" ]; then
      rm -f "$subagents/$sid/$aid" 2>/dev/null
    fi
    ;;
  monitor)
    tid=$(printf '%s\n' "$input" 2>/dev/null |
      LC_ALL=C sed -nE "/.*\"taskId\"[[:space:]]*:[[:space:]]*\"([$id_chars]+)\".*/{s//\\1/p;q;}" 2>/dev/null)
    if [ -n "$sid" ] && [ -n "$tid" ]; then
      mkdir -p "$monitors/$sid" 2>/dev/null && : >"$monitors/$sid/$tid" 2>/dev/null
      opt_set @vantory_claude_monitor 1
    fi
    ;;
  done)
    # A pending question or permission prompt stays on show.
    [ "$(state_now)" = attention ] && exit 0
    if [ "$has_jq" = 1 ]; then
      running=$(printf '%s' "$input" 2>/dev/null |
        jq -r '[.background_tasks[]? | select(.status == "running") | .id] | .[]' 2>/dev/null)
      kept=0
      if [ -n "$sid" ] && [ -d "$monitors/$sid" ]; then
        for f in "$monitors/$sid"/*; do
          [ -e "$f" ] || continue
          if in_lines "${f##*/}" "$running"; then kept=1; else rm -f "$f" 2>/dev/null; fi
        done
      fi
      if [ "$kept" = 1 ]; then opt_set @vantory_claude_monitor 1; else opt_unset @vantory_claude_monitor; fi
      if printf '%s' "$input" 2>/dev/null | jq -e "$restart_filter" >/dev/null 2>&1; then
        opt_set @vantory_claude_bg_running 1
      else
        opt_unset @vantory_claude_bg_running
      fi
      if printf '%s' "$input" 2>/dev/null | jq -e "$working_filter" >/dev/null 2>&1; then
        opt_set @vantory_claude_bg 1
        opt_set @vantory_claude_state busy
      else
        [ -n "$sid" ] && rm -rf "$subagents/$sid" 2>/dev/null
        opt_unset @vantory_claude_bg
        opt_set @vantory_claude_state done
      fi
    elif [ -n "$sid" ] && has_entries "$subagents/$sid"; then
      opt_unset @vantory_claude_bg_running
      opt_unset @vantory_claude_monitor
      opt_set @vantory_claude_bg 1
      opt_set @vantory_claude_state busy
    else
      opt_unset @vantory_claude_bg_running
      opt_unset @vantory_claude_monitor
      opt_unset @vantory_claude_bg
      opt_set @vantory_claude_state done
    fi
    ;;
  resumed)
    [ "$(state_now)" = attention ] && opt_set @vantory_claude_state busy
    ;;
  notify)
    if [ "$has_jq" = 1 ] && [ "$(field notification_type)" = elicitation_dialog ]; then
      opt_set @vantory_claude_state attention
    fi
    ;;
  clear)
    [ -n "$sid" ] && rm -rf "$subagents/$sid" "$monitors/$sid" 2>/dev/null
    opt_unset @vantory_claude_bg
    opt_unset @vantory_claude_bg_running
    opt_unset @vantory_claude_monitor
    opt_unset @vantory_claude_state
    ;;
esac
exit 0
)SCRIPT";

}  // namespace

// The view points at a string literal and stays valid for the whole run. The literal opens right
// at its "#!", which has to be the file's first two bytes, and install_local compares the text
// byte for byte, so any edit makes the next installation rewrite the script. The script spells out
// the window option names itself, so a renamed constant in hooks.hpp needs the same change in the
// text. Without jq, "done" goes by the marker files that "substart" creates and "substop" removes:
// one file left means busy, none means done.
std::string_view script_text() { return kScript; }

}  // namespace claude_hooks
