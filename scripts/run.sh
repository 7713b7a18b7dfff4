#!/usr/bin/env bash
# Sets up, builds and starts Vosketra as a user would start it: the desktop window on the
# user's display, which starts (or finds) the backend supervisor behind it. With no display it
# says so and starts the backend supervisor alone on $VOSKETRA_DATA_ROOT (default: a folder
# under ~/.local/share).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKETRA_BUILD_TESTS=OFF
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$root/build/vosketra-desktop"
fi
echo "run.sh: no display to open the Vosketra window on; starting the backend supervisor alone" >&2
exec "$root/build/vosketra-backend" supervise
