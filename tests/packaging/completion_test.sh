#!/usr/bin/env bash
# Asks each shell's completion for candidates, as a user pressing TAB would get them, and
# checks them against a table and against the command table of the built program, so a
# command or option added to zelvo but not to the completions is caught.
set -euo pipefail
source_dir=$1 build_dir=$2
completions=$source_dir/completions
zelvo=$build_dir/zelvo
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
sorted() { tr ' ' '\n' | sed '/^$/d' | sort -u | paste -sd ' '; }

# bash: the completion function called the way readline calls it, with COMP_WORDS and
# COMP_CWORD for the line up to the cursor (a trailing blank starts an empty word).
complete_bash() {
  bash --norc --noprofile -c '
    source "$1"
    line=$2
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE=$line COMP_POINT=${#line}
    registered=$(complete -p "${COMP_WORDS[0]}")
    fn=${registered#*-F }; fn=${fn%% *}
    "$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completions/zelvo.bash" "$1" | sorted
}
complete_fish() {
  fish --no-config -c 'for f in $argv[1]/*.fish; source $f; end; complete -C $argv[2]' \
    "$completions" "$1" | cut -f1 | sorted
}
# zsh takes seconds to set its completion up, so it answers all lines in one session,
# asked for up front by zsh_batch.
declare -A zsh_answers
zsh_batch() {
  local -a answers
  mapfile -t answers < <("$source_dir/tests/packaging/zsh_complete.zsh" "$completions" "$@")
  [ ${#answers[@]} -eq $# ] || { fail "zsh answered ${#answers[@]} of $# lines"; return; }
  local i=0 line
  for line in "$@"; do zsh_answers[$line]=${answers[i++]}; done
}
complete_zsh() { printf '%s\n' "${zsh_answers[$1]-no answer}"; }

shells=(bash)
if command -v fish >/dev/null; then shells+=(fish); else echo "SKIP fish: not installed"; fi
if command -v zsh >/dev/null; then shells+=(zsh); else echo "SKIP zsh: not installed"; fi
for shell in "${shells[@]}"; do
  case $shell in
    fish) for f in "$completions"/*.fish; do fish --no-execute "$f" || fail "fish syntax: $f"; done ;;
    zsh) zsh -n "$completions/_zelvo" || fail "zsh syntax" ;;
    bash) bash -n "$completions/zelvo.bash" || fail "bash syntax" ;;
  esac
done

scenarios="ai dev ecommerce eda game mechanical research science"
# line | expected candidates (sorted); one table for every shell.
cases=(
  "zelvo fo|forge"
  "zelvo st|start stats status stop"
  "zelvo forge new |$scenarios"
  "zelvo forge new e|ecommerce eda"
  "zelvo forge s|search share summary"
  "zelvo start -|--foreground --help -f -h"
  "zelvo detect --|--help --json"
  "zelvo login --up|--upstream-key --upstream-url"
  "zelvo agent --p|--port"
  "zelvo leaderboard -|--help --limit -h -n"
  "zelvo --v|--version"
  "zelvo forge new ai x|"
  "zelvo-agent --p|--port="
  "zelvo-devserver --chaos|--chaos --chaos-delay"
  "zelvo-devserver ad|adduser"
  "zelvo config max|max_parallel_tasks"
  "zelvo config --unset run_|run_on_battery run_when_idle"
)
# Against the program itself: its sub-commands, the forge sub-commands, and the options
# that each one's --help lists (read at a width where nothing wraps).
help_choices() { COLUMNS=1000 "$zelvo" "$@" --help | sed -n '1s/.*{\([^}]*\)}.*/\1/p' | tr ',' ' ' | sorted; }
help_options() {
  COLUMNS=1000 "$zelvo" "$@" --help | sed -n '/^options:/,$p' | grep -oE '(^|[ ,])--?[a-z][-a-z]*' | tr -d ' ,' | sorted
}
commands=$(help_choices)
forge_commands=$(help_choices forge)
[ -n "$commands" ] && [ -n "$forge_commands" ] || { echo "cannot read zelvo's help" >&2; exit 1; }
declare -A from_help=(["zelvo "]=$commands ["zelvo forge "]=$forge_commands)
for command in $commands; do
  [[ $command == forge ]] || from_help["zelvo $command -"]=$(help_options "$command")
done
for command in $forge_commands; do from_help["zelvo forge $command -"]=$(help_options forge "$command"); done
# The known settings as the program lists them (what it says of an unknown one), in a home
# of its own so that nothing is read or written beside the user's.
settings_home=$(mktemp -d)
settings=$( (COLUMNS=1000 HOME=$settings_home "$zelvo" config no_such_setting 1 || true) |
  sed -n 's/.*(已知: \(.*\))$/\1/p' | tr -d ',' | sorted)
rm -rf "$settings_home"
[ -n "$settings" ] || { echo "cannot read zelvo's settings" >&2; exit 1; }
from_help["zelvo config "]=$settings
from_help["zelvo config --unset "]=$settings

if [[ " ${shells[*]} " == *" zsh "* ]]; then
  lines=()
  for c in "${cases[@]}"; do lines+=("${c%%|*}"); done
  zsh_batch "${lines[@]}" "${!from_help[@]}"
fi

for shell in "${shells[@]}"; do
  for c in "${cases[@]}"; do
    line=${c%%|*} want=${c#*|}
    # fish shows the agent's option as "--port", the others as "--port=".
    [[ $shell == fish && $line == "zelvo-agent --p" ]] && want=--port
    got=$(complete_$shell "$line")
    [[ $got == "$want" ]] || fail "$shell: '$line' gave '$got', want '$want'"
  done
  for line in "${!from_help[@]}"; do
    got=$(complete_$shell "$line")
    [[ $got == "${from_help[$line]}" ]] || fail "$shell: '$line' gave '$got', zelvo's help has '${from_help[$line]}'"
  done
done
exit $((failures > 0))
