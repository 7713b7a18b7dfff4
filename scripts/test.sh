#!/usr/bin/env bash
# Sets up, checks the formatting of changed files and the length of functions, builds under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VOSKETRA_TEST_BUILD_DIR:-$root/build-test}"
"$root/scripts/setup.sh"
# The C++ files this branch changed must be formatted as .clang-format asks.
"$root/scripts/check_format.sh"
# No function of the backend or the desktop shell grows past 120 lines.
python3 "$root/scripts/check_function_length.py"
# Clang builds the sanitized tree in well under half of GCC's time; precompiled headers, line
# tables instead of full debug information, lld and executables that need no relocating at start
# (every test runs in a process of its own) take a cold run from hours to minutes on two cores.
"$root/scripts/build.sh" "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DVOSKETRA_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DVOSKETRA_PRECOMPILED_HEADERS=ON \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build_dir"
ctest --output-on-failure --parallel "${VOSKETRA_TEST_JOBS:-$(nproc)}" --timeout 900

# The web front end: lint (type check and import zones), build, logic tests, browser specs.
cd "$root/desktop/ui"
npm ci --no-audit --no-fund
npm run lint
npm run build
npm test
npm run e2e
