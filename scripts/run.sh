#!/usr/bin/env bash
# Runs mcp-bridge on this terminal's standard input and output.
#
#   bash scripts/run.sh                              # against the demo app, started here
#   bash scripts/run.sh < examples/session.jsonl     # a sample session, answers on stdout
#   VELMARIN_SOCKET_PATH=… VELMARIN_TOKEN_PATH=… bash scripts/run.sh   # against a real app
#
# Builds what is missing first: the programs and the demo app only, with the install preset
# in build/install (or in MCPB_BUILD_DIR when set), without tests or benchmarks, so that a
# fresh machine needs only what `scripts/setup.sh` installs without --dev. Without both
# variables it starts the demo app on a socket in a private temporary folder, with a
# freshly generated token, and stops it and removes the folder on exit. Build output and
# logs go to standard error, so standard output carries only the bridge's answers.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${MCPB_BUILD_DIR:-build/install}
bridge=$build_dir/src/mcp-bridge
demo_app=$build_dir/tools/velmarin-demo-app

build() {
  if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    bash scripts/setup.sh
    if [ -n "${MCPB_BUILD_DIR:-}" ]; then
      cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DMCPB_BUILD_BENCH=OFF
    else
      cmake --preset install
    fi
  fi
  cmake --build "$build_dir" --target "$@" -j2
}

if [ -n "${VELMARIN_SOCKET_PATH:-}" ] && [ -n "${VELMARIN_TOKEN_PATH:-}" ]; then
  build mcp-bridge >&2
  exec "$bridge"
fi

build mcp-bridge mcp-bridge-check velmarin-demo-app >&2

workdir=$(mktemp -d "${TMPDIR:-/tmp}/velmarin.XXXXXX")
chmod 0700 "$workdir"
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then
    kill -TERM "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export VELMARIN_SOCKET_PATH=$workdir/velmarin.sock
export VELMARIN_TOKEN_PATH=$workdir/token
(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' > "$VELMARIN_TOKEN_PATH")

"$demo_app" </dev/null >&2 &
app_pid=$!

# The app moves its socket into place once it listens; give up after 10 s or if it dies.
for _ in $(seq 200); do
  [ -S "$VELMARIN_SOCKET_PATH" ] && break
  kill -0 "$app_pid" 2>/dev/null || { echo "run.sh: the demo app failed to start" >&2; exit 1; }
  sleep 0.05
done
[ -S "$VELMARIN_SOCKET_PATH" ] || { echo "run.sh: the demo app did not start listening" >&2; exit 1; }

# Both paths, so that mcp-bridge-check or a host can be pointed at the running demo app.
echo "run.sh: demo app socket: $VELMARIN_SOCKET_PATH" >&2
echo "run.sh: token file:      $VELMARIN_TOKEN_PATH" >&2
echo "run.sh: both stay valid until this ends; type MCP lines, Ctrl-D to end" >&2
"$bridge"
