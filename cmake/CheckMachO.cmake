# Script mode (ctest's cross.macho): each of PROGRAMS (comma-separated paths) is a Mach-O
# executable for ARCH (arm64, x86_64) whose minimum macOS is MINIMUM_MACOS, and needs no
# library but the system's libSystem, read with OBJDUMP (LLVM's).
#   cmake -D PROGRAMS=a,b -D ARCH=arm64 -D MINIMUM_MACOS=13.0 -D OBJDUMP=llvm-objdump-14 -P CheckMachO.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PROGRAMS ARCH MINIMUM_MACOS OBJDUMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckMachO.cmake needs -D ${variable}=…")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/BinaryChecks.cmake")

string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
list(LENGTH PROGRAMS count)
foreach(program IN LISTS PROGRAMS)
  mcpb_check_macho("${program}" "${ARCH}" "${MINIMUM_MACOS}" "${OBJDUMP}")
endforeach()
message(STATUS "${count} programs for macOS ${MINIMUM_MACOS} on ${ARCH}, each needing libSystem alone")
