#!/usr/bin/env bash
# Fails when a Linux-only name appears in the code under src/ (or the folder given) outside
# the sibling file named for it: epoll only in *epoll*.cpp, SO_PEERCRED only in
# *sopeercred*.cpp, and so on (the file's name compared without case and underscores).
# Comments may name them; code may not. scripts/test.sh runs it, and so does ctest
# (lint.platform).
#
#   bash scripts/lint_platform.sh [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:-src}"

names="epoll eventfd getrandom mremap madvise MSG_NOSIGNAL SOCK_CLOEXEC accept4 pipe2 SO_PEERCRED prctl /proc/"

find "$root" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.c' \) -print0 | sort -z |
  xargs -0 awk -v names="$names" '
    BEGIN { count = split(names, name, " ") }
    FNR == 1 {
      # The name of the file as sibling files are named: lower case, no underscores.
      file = FILENAME
      sub(/.*\//, "", file)
      file = tolower(file)
      gsub(/_/, "", file)
    }
    {
      code = $0
      sub(/\/\/.*/, "", code)  # a comment may explain what the siblings do
      for (i = 1; i <= count; i++) {
        key = tolower(name[i])
        gsub(/[_\/]/, "", key)
        if (index(code, name[i]) && !index(file, key)) {
          printf "%s:%d: %s is Linux-only: move it into a sibling file named for it\n", FILENAME, FNR, name[i]
          found = 1
        }
      }
    }
    END { exit found }
  ' || {
  echo "lint_platform: Linux-only names outside their sibling files (see CONTRIBUTING.md, Platforms)" >&2
  exit 1
}
echo "lint_platform: no Linux-only name outside its sibling file in $root"
