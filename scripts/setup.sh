#!/usr/bin/env bash
# Installs what building and testing need: Debian packages through apt-get, or on macOS
# Homebrew formulas. Idempotent: installs only what is missing, nothing when all is there.
set -euo pipefail

if [ "$(uname -s)" = Darwin ]; then
  # Untested here: written for a Mac with Homebrew, where Apple's clang and libc++ are the
  # compiler and standard library (Xcode's command-line tools).
  formulas=(cmake ninja ccache asio fmt tl-expected googletest google-benchmark node socat)
  if ! command -v brew >/dev/null 2>&1; then
    echo "setup: Homebrew (https://brew.sh) is needed; or install these yourself: ${formulas[*]}" >&2
    exit 1
  fi
  missing=()
  for f in "${formulas[@]}"; do
    brew list --formula --versions "$f" >/dev/null 2>&1 || missing+=("$f")
  done
  if ((${#missing[@]})); then
    echo "setup: brew install ${missing[*]}"
    brew install "${missing[@]}"
  fi
  exit 0
fi

packages=(
  cmake ninja-build make ccache g++ pkg-config
  clang libclang-rt-14-dev          # fuzzing (libFuzzer) and the libcxx preset
  libc++-dev libc++abi-dev googletest   # the libcxx preset: libc++, and GoogleTest's sources
  libasio-dev libfmt-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev                          # dpkg-shlibdeps, for the .deb's Depends
  socat                             # the end-to-end benchmark's baseline
)

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: no apt-get here; install the equivalents of these yourself: ${packages[*]} nodejs npm" >&2
  exit 0
fi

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
