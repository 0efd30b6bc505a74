#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone by apt-get.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev ca-certificates
  nlohmann-json3-dev libfmt-dev libspdlog-dev libutf8proc-dev
  libpsl-dev publicsuffix  # the public suffix list, for the agent's same-site check
  libidn2-dev  # internationalised host names in their ASCII form
  googletest libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  libsqlite3-dev python3 openssl procps time ccache
  tinyproxy  # a real HTTP proxy for the proxy tests and benchmark
  dpkg-dev lintian man-db groff-base bash-completion zsh fish systemd util-linux iproute2
  # the web console's browser test, with fonts that make its screenshots readable
  chromium fonts-wqy-microhei fonts-noto-color-emoji
  # the fuzz targets
  clang libclang-rt-14-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
