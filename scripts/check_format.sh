#!/usr/bin/env bash
# Checks the C++ files changed on this branch against .clang-format.
# Usage: scripts/check_format.sh [--fix] [--all]
#   --fix  rewrite the files in place instead of failing
#   --all  every C++ file of the tree, not only the changed ones
# "Changed" means changed since the branch left VOSKETRA_FORMAT_BASE (default: main), plus
# uncommitted and new files. Without such a base, only uncommitted and new files count.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

fix=false
all=false
for argument in "$@"; do
  case "$argument" in
    --fix) fix=true ;;
    --all) all=true ;;
    *) echo "usage: scripts/check_format.sh [--fix] [--all]" >&2; exit 2 ;;
  esac
done

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

cpp_pattern='\.(cpp|hpp|h|cc)$'
if $all; then
  mapfile -t files < <(git ls-files | grep -E "$cpp_pattern" || true)
else
  base_ref="${VOSKETRA_FORMAT_BASE:-main}"
  changed=()
  if base="$(git merge-base HEAD "$base_ref" 2>/dev/null)"; then
    mapfile -t -O 0 changed < <(git diff --name-only --diff-filter=d "$base")
  else
    mapfile -t -O 0 changed < <(git diff --name-only --diff-filter=d HEAD)
  fi
  mapfile -t -O "${#changed[@]}" changed < <(git ls-files --others --exclude-standard)
  mapfile -t files < <(printf '%s\n' "${changed[@]}" | grep -E "$cpp_pattern" | sort -u || true)
fi

# Only files that exist (a rename may leave the old name in the list) and are ours.
checked=()
for file in "${files[@]}"; do
  if [[ -f "$file" && "$file" != build*/* ]]; then
    checked+=("$file")
  fi
done
if ((${#checked[@]} == 0)); then
  echo "check_format: no C++ files to check"
  exit 0
fi

if $fix; then
  clang-format -i --style=file "${checked[@]}"
  echo "check_format: formatted ${#checked[@]} file(s)"
  exit 0
fi

failed=()
for file in "${checked[@]}"; do
  if ! clang-format --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    failed+=("$file")
  fi
done
if ((${#failed[@]} > 0)); then
  echo "check_format: these files differ from .clang-format (run scripts/check_format.sh --fix):" >&2
  printf '  %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "check_format: ${#checked[@]} file(s) formatted as .clang-format asks"
