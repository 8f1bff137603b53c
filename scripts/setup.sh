#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent: installs only
# what is missing and does nothing when everything is present.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  clang libclang-rt-14-dev          # fuzzing (libFuzzer) and the clang preset
  libasio-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  socat                             # the end-to-end benchmark's baseline
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js and npm run the end-to-end tests; a machine may already have them from elsewhere.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
