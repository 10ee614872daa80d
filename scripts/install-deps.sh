#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12
# machine. Only missing Debian packages need root (through sudo when the
# script runs as another user); with every package present nothing is asked
# of the system, and the npm projects are installed again only when their
# lock files changed.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git lld
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libtomlplusplus-dev
  libbrotli-dev libsodium-dev libarchive-dev libstb-dev libwebp-dev libsimdjson-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libglib2.0-dev libfontconfig-dev
  libnghttp2-dev libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 webkit2gtk-driver xdotool minisign fonts-wqy-microhei
  fonts-noto-cjk chromium imagemagick clang-format clang libclang-rt-14-dev
)
# The machine image may ship its own Node.js build (with npm inside); take
# Debian's only where there is none.
command -v node >/dev/null || APT_PACKAGES+=(nodejs)
command -v npm >/dev/null || APT_PACKAGES+=(npm)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null; then
      echo "install-deps.sh: installing ${missing[*]} needs root; run this script as root" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# npm projects of the repository (the web interface, the real peers of the
# end-to-end tests), installed exactly as their lock files say; a copy of the
# lock file in node_modules marks an install that is still current.
for dir in ui tests/peers; do
  lock=$dir/package-lock.json
  stamp=$dir/node_modules/.installed-package-lock.json
  if [[ -f $lock ]] && ! cmp -s "$lock" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$lock" "$stamp"
  fi
done
