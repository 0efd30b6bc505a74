#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks its control data and content,
# runs lintian on it (no errors allowed), and runs the programs unpacked into a scratch
# root, with a fake GPU tool on PATH.
set -euo pipefail
source_dir=$1 build_dir=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null || { echo "SKIP: $tool not installed (scripts/setup.sh installs dpkg-dev)"; exit 77; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cpack --config "$build_dir/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; exit 1; }
deb=$(echo "$scratch"/out/zelvo_2.0.0_*.deb)
[ -f "$deb" ] || { echo "no package in $scratch/out" >&2; exit 1; }

# Depends comes from dpkg-shlibdeps: the libraries the programs really link.
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libsqlite3-0 libstdc++6; do
  [[ $depends == *"$lib "* || $depends == *"$lib," || $depends == *"$lib" ]] || fail "Depends lacks $lib: $depends"
done
for field in Maintainer Description Section Priority; do
  [ -n "$(dpkg-deb -f "$deb" $field)" ] || fail "no $field field"
done

dpkg-deb -c "$deb" | awk '{print $6}' >"$scratch/content"
for f in ./usr/bin/zelvo ./usr/bin/zelvo-agent ./usr/bin/zelvo-devserver ./usr/lib/systemd/user/zelvo.service \
         ./usr/share/man/man1/zelvo.1.gz ./usr/share/man/zh_CN/man1/zelvo.1.gz \
         ./usr/share/man/zh_CN/man1/zelvo-agent.1.gz ./usr/share/man/zh_CN/man1/zelvo-devserver.1.gz \
         ./usr/share/bash-completion/completions/zelvo \
         ./usr/share/zsh/vendor-completions/_zelvo ./usr/share/fish/vendor_completions.d/zelvo.fish \
         ./usr/share/doc/zelvo/copyright ./usr/share/doc/zelvo/changelog.gz ./usr/share/doc/zelvo/README.md; do
  grep -qx -- "$f" "$scratch/content" || fail "the package lacks $f"
done

if command -v lintian >/dev/null; then
  # Errors fail the test; warnings and notes are shown.
  lintian --fail-on error --info "$deb" >"$scratch/lintian.log" 2>&1 || fail "lintian reports errors"
  grep -v '^running with root privileges' "$scratch/lintian.log" || true
  grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors"
else
  echo "SKIP lintian: not installed"
fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
grep -qx "ExecStart=/usr/bin/zelvo start -f" "$root/usr/lib/systemd/user/zelvo.service" ||
  fail "the unit does not start /usr/bin/zelvo: $(grep ExecStart "$root/usr/lib/systemd/user/zelvo.service")"
for f in "$root"/usr/bin/*; do
  readelf -S "$f" | grep -q '\.symtab' && fail "$f is not stripped"
done

version=$("$root/usr/bin/zelvo" --version) || fail "zelvo --version failed"
[ "$version" = "zelvo-cli 2.0.0" ] || fail "zelvo --version printed '$version'"
mkdir -p "$scratch/home" "$scratch/tools"
printf '#!/bin/sh\necho "Packaged Test GPU, 8192, 8.6"\n' >"$scratch/tools/nvidia-smi"
chmod +x "$scratch/tools/nvidia-smi"
HOME=$scratch/home PATH=$scratch/tools:$PATH "$root/usr/bin/zelvo" detect --json >"$scratch/detect.json" ||
  fail "zelvo detect --json failed"
python3 - "$scratch/detect.json" <<'PY' || fail "detect --json: $(cat "$scratch/detect.json")"
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
d = json.loads(text[text.index("JSON:\n") + 6:])  # the document follows the table
assert d["gpu_model"] == "Packaged Test GPU" and d["gpu_vram_mb"] == 8192, d
PY
"$root/usr/bin/zelvo-devserver" --help | grep -q -- '--db FILE' || fail "zelvo-devserver --help"
exit $((failures > 0))
