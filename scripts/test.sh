#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the release build, the same
# tests under AddressSanitizer + UndefinedBehaviorSanitizer, with clang and libc++ (Linux),
# under ThreadSanitizer, and a short fuzzing run. CI runs exactly this (.ci/run).
#
#   MCPB_TSAN=0    skip the ThreadSanitizer build (about a fifth of the time)
#   MCPB_JOBS=N    parallel compile and test jobs (default: the number of CPUs)
#   MCPB_WERROR    warnings are errors unless set to OFF
set -euo pipefail
cd "$(dirname "$0")/.."

export MCPB_WERROR="${MCPB_WERROR:-ON}"

cpu_count() {
  nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2
}
jobs="${MCPB_JOBS:-$(cpu_count)}"

bash scripts/setup.sh --dev

# The end-to-end tests drive the bridge with the official MCP client from npm.
(cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error)

# A build folder left by older presets with another generator cannot be configured again
# with Ninja: start it afresh.
configure() {
  local cache="build/$1/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$cache"; then
    rm -rf "build/$1"
  fi
  cmake --preset "$1" >/dev/null
}

# run CONFIGURE_PRESET [TEST_PRESET]
run() {
  local started=$SECONDS
  echo "== $1 =="
  configure "$1"
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "${2:-$1}" -j "$jobs"
  echo "== $1: $((SECONDS - started)) s =="
}

case "$(uname -s)" in
  Darwin)
    run release
    # Apple's AddressSanitizer has no leak checker and refuses detect_leaks=1.
    run sanitize sanitize-macos
    # release already is a clang + libc++ build here.
    ;;
  *)
    run release
    run sanitize
    run libcxx
    ;;
esac
if [ "${MCPB_TSAN:-1}" != 0 ]; then
  run tsan
fi

echo "== fuzz =="
configure fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz
