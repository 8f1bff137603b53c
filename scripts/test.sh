#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the release build, the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

export MCPB_WERROR="${MCPB_WERROR:-ON}"
jobs="${MCPB_JOBS:-$(nproc)}"

bash scripts/setup.sh

# The end-to-end tests drive the bridge with the official MCP client from npm.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

for preset in release sanitize; do
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

echo "== fuzz =="
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
