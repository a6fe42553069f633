#!/usr/bin/env bash
# Sets up what is missing, builds the sanitizer build and runs the whole suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Formatting is part of the suite. Like a test that needs a missing tool, a
# missing formatter is a skip on a developer's machine and a failure under CI.
if command -v clang-format >/dev/null; then
  git ls-files '*.cpp' '*.hpp' '*.h' | xargs -r clang-format --dry-run --Werror
elif [ "${CI:-}" = true ] || [ "${CI:-}" = 1 ]; then
  echo "clang-format is missing, and CI checks the formatting" >&2
  exit 1
else
  echo "clang-format is missing: formatting not checked" >&2
fi
# Tests that need a display get a virtual one.
runner=()
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  runner=(xvfb-run -a -s "-screen 0 1280x1024x24")
fi
"${runner[@]}" ctest --test-dir build/dev --output-on-failure -j "$(nproc)"
