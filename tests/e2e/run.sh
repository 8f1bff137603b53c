#!/usr/bin/env bash
# Runs the end-to-end tests under node's test runner. Exits 77 (reported by ctest as
# skipped) when node or the npm packages are missing; `npm ci` in this folder installs them.
# MCPB_BRIDGE and VELMARIN_DEMO_APP name the binaries under test (set by ctest).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
node=${NODE:-node}

if ! command -v "$node" >/dev/null 2>&1; then
  echo "e2e: '$node' not found; skipping"
  exit 77
fi
if [ ! -d "$here/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "e2e: $here/node_modules is missing (run 'npm ci' there); skipping"
  exit 77
fi
: "${MCPB_BRIDGE:?set MCPB_BRIDGE to the mcp-bridge binary}"
: "${VELMARIN_DEMO_APP:?set VELMARIN_DEMO_APP to the velmarin-demo-app binary}"

cd "$here"
exec "$node" --test bridge.test.mjs
