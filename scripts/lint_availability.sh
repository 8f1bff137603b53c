#!/usr/bin/env bash
# Fails when code uses a part of the C++ library that macOS 13 does not have: the programs
# and the test programs must start there. Apple clang marks such parts unavailable, and the
# build fails on a Mac; zig's libc++ (the cross build here) turns those marks off and lets
# them through, so this lint stands in for them on Linux. Comments may name them.
#   floating-point to_chars, from_chars   macOS 13.3 (to_chars), none (from_chars); an
#                                          integral one is fine: say so on its line with
#                                          the comment `// integral`
#   std::format and <format>, std::print   macOS 13.3 and later (they need the former)
#   std::pmr and <memory_resource>         macOS 14
#   std::jthread, std::stop_token          not in Apple clang 15's libc++
#   time zones (current_zone, zoned_time)  not in libc++ 16
# scripts/test.sh runs it, and so does ctest (lint.availability).
#
#   bash scripts/lint_availability.sh [FOLDER...]
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# == 0)); then set -- src tools tests bench fuzz; fi

names="to_chars from_chars std::format <format> std::vformat std::print( std::println <print> std::pmr <memory_resource> std::jthread std::stop_token std::stop_source <stop_token> current_zone zoned_time"

find "$@" -path tests/lint -prune -o -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z |
  xargs -0 -r awk -v names="$names" '
    BEGIN { count = split(names, name, " ") }
    {
      integral = index($0, "// integral") > 0
      code = $0
      sub(/\/\/.*/, "", code)
      for (i = 1; i <= count; i++) {
        if (!index(code, name[i])) continue
        if (integral && name[i] ~ /_chars$/) continue
        printf "%s:%d: %s is newer than macOS 13 (or missing from its libc++)\n", FILENAME, FNR, name[i]
        found = 1
      }
    }
    END { exit found }
  ' || {
  echo "lint_availability: library parts that macOS 13 lacks (see the list in scripts/lint_availability.sh)" >&2
  exit 1
}
echo "lint_availability: nothing newer than macOS 13 in $*"
