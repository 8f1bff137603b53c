# Script mode (ctest's cross.macho): each of PROGRAMS (comma-separated paths) is a Mach-O
# executable for ARCH (arm64, x86_64) whose minimum macOS is MINIMUM_MACOS, and needs no
# library but the system's libSystem, read with OBJDUMP (LLVM's); with LIBSYSTEM_STUB (the
# .tbd of that macOS's libSystem), every symbol it imports is one that libSystem exports.
# Prints each program's binding: chained fixups or dyld info, and its lazy binds.
#   cmake -D PROGRAMS=a,b -D ARCH=arm64 -D MINIMUM_MACOS=13.0 -D OBJDUMP=llvm-objdump-14
#         [-D LIBSYSTEM_STUB=…/libSystem.13.tbd] -P CheckMachO.cmake
cmake_minimum_required(VERSION 3.25)

foreach(variable PROGRAMS ARCH MINIMUM_MACOS OBJDUMP)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "CheckMachO.cmake needs -D ${variable}=…")
  endif()
endforeach()
include("${CMAKE_CURRENT_LIST_DIR}/BinaryChecks.cmake")

string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
list(LENGTH PROGRAMS count)
if(LIBSYSTEM_STUB)
  mcpb_tbd_exports(exports "${LIBSYSTEM_STUB}" "${ARCH}")
endif()
foreach(program IN LISTS PROGRAMS)
  mcpb_check_macho("${program}" "${ARCH}" "${MINIMUM_MACOS}" "${OBJDUMP}")
  set(imports "")
  if(LIBSYSTEM_STUB)
    mcpb_check_macho_imports("${program}" "${exports}" "${OBJDUMP}")
    set(imports ", ${mcpb_last_import_count} imports, all in libSystem ${MINIMUM_MACOS}")
  endif()
  # The binding is recorded, not required: zig's linker writes LC_DYLD_INFO_ONLY with lazy
  # binds and refuses -bind_at_load (docs/security.md, Memory).
  mcpb_macho_binding(kind lazy "${program}" "${OBJDUMP}")
  get_filename_component(name "${program}" NAME)
  message(STATUS "${name}: ${kind}, ${lazy} lazy binds${imports}")
endforeach()
set(stub_note "")
if(LIBSYSTEM_STUB)
  set(stub_note ", whose every import libSystem's stub for that macOS exports")
endif()
message(STATUS "${count} programs for macOS ${MINIMUM_MACOS} on ${ARCH}, each needing libSystem alone${stub_note}")
