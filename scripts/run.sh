#!/usr/bin/env bash
# Sets up, builds and starts Vosketra as a user would start it: the backend supervisor on
# the data root $VOSKETRA_DATA_ROOT (default: a fresh folder under ~/.local/share).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSKETRA_BUILD_TESTS=OFF
exec "$root/build/vosketra-backend" supervise
