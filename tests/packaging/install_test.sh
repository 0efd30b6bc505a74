#!/usr/bin/env bash
# Installs into a scratch prefix and checks what lands there: the programs, the manual
# pages (rendered without a warning), the completions, the README and a service unit
# that names the installed program and passes systemd-analyze.
set -euo pipefail
source_dir=$1 build_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log"; exit 1; }

for f in bin/zelvo bin/zelvo-agent bin/zelvo-devserver \
         share/man/man1/zelvo.1.gz share/man/man1/zelvo-agent.1.gz share/man/man1/zelvo-devserver.1.gz \
         share/man/zh_CN/man1/zelvo.1.gz share/man/zh_CN/man1/zelvo-agent.1.gz \
         share/man/zh_CN/man1/zelvo-devserver.1.gz \
         share/bash-completion/completions/zelvo share/bash-completion/completions/zelvo-agent \
         share/bash-completion/completions/zelvo-devserver share/zsh/vendor-completions/_zelvo \
         share/fish/vendor_completions.d/zelvo.fish lib/systemd/user/zelvo.service \
         share/systemd/user/zelvo.service \
         share/doc/zelvo/README.md share/doc/zelvo/copyright share/doc/zelvo/changelog.gz; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
for f in "$prefix"/bin/*; do [ -x "$f" ] || fail "not executable: $f"; done

# Every manual page, English and Chinese, renders at 80 columns without a warning from man
# or groff (the Chinese ones read through preconv onto a terminal, as man shows them).
pages=("$prefix"/share/man/man1/*.1.gz "$prefix"/share/man/zh_CN/man1/*.1.gz)
for page in "${pages[@]}"; do
  MANWIDTH=80 man -l "$page" >"$scratch/page.txt" 2>"$scratch/page.err" || fail "man -l $page failed"
  [ -s "$scratch/page.err" ] && fail "man -l $page warned: $(cat "$scratch/page.err")"
  grep -q '^NAME\|^名称' "$scratch/page.txt" || fail "$page has no NAME section"
  warnings=$(gzip -dc "$page" | groff -k -Tutf8 -ww -z -man 2>&1) || fail "groff failed on $page"
  [ -z "$warnings" ] || fail "groff warned on $page: $warnings"
done
# man finds the Chinese pages for a Chinese locale and the English ones otherwise.
if locale -a 2>/dev/null | grep -qix 'zh_CN.utf-\?8'; then
  LANG=zh_CN.UTF-8 MANPATH=$prefix/share/man MANWIDTH=80 man zelvo 2>/dev/null | grep -q '^名称' ||
    fail "man does not find the Chinese page for LANG=zh_CN.UTF-8"
else
  echo "SKIP the Chinese locale lookup: no zh_CN.UTF-8 locale"
fi
MANPATH=$prefix/share/man MANWIDTH=80 man -L zh_CN zelvo 2>/dev/null | grep -q '^名称' ||
  fail "man -L zh_CN does not find the Chinese page"
LANG=C MANPATH=$prefix/share/man MANWIDTH=80 man zelvo 2>/dev/null | grep -q '^NAME' ||
  fail "man does not find the English page"

unit=$prefix/lib/systemd/user/zelvo.service
grep -qx "ExecStart=$prefix/bin/zelvo start -f" "$unit" || fail "ExecStart does not name $prefix/bin/zelvo: $(grep ExecStart "$unit")"
grep -q '@' "$unit" && fail "unsubstituted placeholder in the unit"
for line in Restart=always RestartSec=30 IOSchedulingClass=idle TimeoutStopSec=30 \
            WantedBy=default.target StartLimitIntervalSec=0; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# The whole process at nice 19 or in the idle class would hold the heartbeat back too;
# only the computing threads take that priority.
grep -q '^Nice=\|^CPUSchedulingPolicy=' "$unit" && fail "the unit lowers the event loop's CPU priority"
if command -v systemd-analyze >/dev/null; then
  # verify loads it as a system unit (a user manager is not needed), checks that ExecStart
  # is executable and looks up the Documentation page with man, here the installed one.
  # Any line of output is a complaint.
  if ! out=$(MANPATH=$prefix/share/man systemd-analyze verify "$unit" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze not found: unit not verified"
fi

# Each shell finds the completions where they were installed, the way it loads them for
# a command typed for the first time (fish only for programs on PATH).
share=$prefix/share
if [ -r /usr/share/bash-completion/bash_completion ]; then
  for c in zelvo zelvo-agent zelvo-devserver; do
    XDG_DATA_DIRS=$share bash --norc --noprofile -c \
      'source /usr/share/bash-completion/bash_completion; __load_completion "$1" && complete -p "$1"' _ $c \
      | grep -q -- "-F _.* $c\$" || fail "bash-completion does not load the completion of $c"
  done
else
  echo "SKIP bash location: bash-completion not installed"
fi
if command -v fish >/dev/null; then
  got=$(HOME=$scratch XDG_CONFIG_HOME=$scratch/config XDG_DATA_HOME=$scratch/data XDG_DATA_DIRS=$share \
        PATH=$prefix/bin:$PATH fish -c 'complete -C "zelvo forge new sc"; complete -C "zelvo-devserver --d"' | cut -f1)
  [ "$got" = $'science\n--db' ] || fail "fish does not load the installed completions: $got"
else
  echo "SKIP fish location: fish not installed"
fi
if command -v zsh >/dev/null; then
  got=$(zsh -f -c 'fpath=($1 $fpath); autoload -Uz compinit; compinit -u -D
                   print $_comps[zelvo] $_comps[zelvo-agent] $_comps[zelvo-devserver]' _ "$share/zsh/vendor-completions")
  [ "$got" = "_zelvo _zelvo _zelvo" ] || fail "zsh does not register the installed _zelvo: $got"
else
  echo "SKIP zsh location: zsh not installed"
fi

[ "$("$prefix/bin/zelvo" --version)" = "zelvo-cli 2.0.0" ] || fail "installed zelvo --version"
# The version lives in CMakeLists.txt; the pages and the changelog are written by hand and
# must follow it.
version=$("$prefix/bin/zelvo" --version | cut -d' ' -f2)
for page in "${pages[@]}"; do
  gzip -dc "$page" | grep -m1 '^\.TH' | grep -qF "\"zelvo $version\"" || fail "$page does not name version $version"
done
gzip -dc "$prefix/share/doc/zelvo/changelog.gz" | head -1 | grep -qF "zelvo ($version)" ||
  fail "the changelog's latest entry is not $version"
exit $((failures > 0))
