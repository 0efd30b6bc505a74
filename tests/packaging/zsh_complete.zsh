#!/usr/bin/env zsh
# Prints the candidates that zsh's completion system offers for each command line given,
# sorted and on one line per command line:
#   zsh_complete.zsh FPATH_DIR 'zelvo forge new ' 'zelvo st'
# An interactive zsh on a pseudo-terminal gets each line and a TAB; a wrapper around
# compadd writes what each call added to a file.
emulate -L zsh
zmodload zsh/zpty || exit 77
local dir=$1 out=$(mktemp) line
shift
trap 'rm -f $out; zpty -d z 2>/dev/null' EXIT
zpty z zsh -f -i
zpty -w z "PROMPT=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() {
  if (( \${@[(I)-[OAD]]} )); then builtin compadd \"\$@\"; return; fi
  local -a hits; builtin compadd -A hits \"\$@\"
  (( \$#hits )) && print -rl -- \$hits >> ${(q)out}
  builtin compadd \"\$@\"
}"
zpty -w z "zstyle ':completion:*' insert-tab false; done_() { print DONE >> ${(q)out}; }"
for line in "$@"; do
  # The hook list is emptied after every completion.
  zpty -w z "comppostfuncs=(done_)"
  : >| $out
  zpty -w -n z "$line"$'\t'
  integer i
  for i in {1..300}; do
    grep -qx DONE $out && break
    sleep 0.1
    while zpty -r -t z _ 2>/dev/null; do :; done  # keep the terminal drained
  done
  grep -qx DONE $out || { print -u2 "zsh completion did not finish for: $line"; exit 1 }
  print -r -- ${(j: :)${(ou)${(f)"$(grep -vx DONE $out)"}}}
  zpty -w -n z $'\C-u'  # clears the line for the next one
done
