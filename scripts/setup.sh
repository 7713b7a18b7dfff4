#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and running Vosketra needs.
# Idempotent: apt-get skips what is already installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libgtest-dev libgmock-dev googletest
  nlohmann-json3-dev libcurl4-openssl-dev libboost-dev libsqlite3-dev sqlite3 libssl-dev
  libicu-dev libspdlog-dev libfmt-dev libcli11-dev libzip-dev libre2-dev
  libcairo2-dev libfreetype-dev libharfbuzz-dev
  libcpp-httplib-dev
  ffmpeg fonts-noto-cjk
  nodejs chromium
  python3 curl procps util-linux
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev xvfb xauth xdotool x11-utils
  # WebKitGTK plays the clips through GStreamer: MP4 and AAC come with the base and good
  # plugins, H.264 only with libav; without it every video in the window stays black.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  clang-format
  clang-16 lld-16 libclang-rt-16-dev
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then
    sudo_cmd=(sudo)
  fi
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The front end's toolchain (Vite 8) needs Node 20.19 or newer; Debian 12's own nodejs is older.
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'; then
  echo "setup: Node.js $(node --version) is too old for desktop/ui; install Node 20.19 or newer" >&2
  exit 1
fi
