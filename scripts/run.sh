#!/usr/bin/env bash
# Sets up what is missing, builds the optimised build and starts the desktop
# program. Arguments are passed on (for example a quillet:// link).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quillet-desktop
exec build/release/desktop/quillet-desktop "$@"
