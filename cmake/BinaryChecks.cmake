# Functions for scripts (cmake -P) that read built programs without running them: what
# system and processor a program is for, and which shared libraries it needs. Used by
# CheckPackage.cmake (each packed program) and CheckMachO.cmake (every program of a cross
# build for macOS).

# A Mach-O program of a cross build for macOS: an executable for `arch` (arm64, x86_64)
# whose minimum macOS is `minimum`, needing no library but the system's libSystem (and the
# system's libc++, where the toolchain links that instead of its own). `objdump` is LLVM's,
# which reads Mach-O on any system.
function(mcpb_check_macho program arch minimum objdump)
  execute_process(COMMAND "${objdump}" --macho --dylibs-used --private-headers "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${program} is not a Mach-O file that ${objdump} reads:\n${errors}")
  endif()
  string(TOUPPER "${arch}" cputype)
  if(NOT text MATCHES "\nMH_MAGIC_64 +${cputype} +[A-Z0-9_]+ +0x[0-9a-f]+ +EXECUTE ")
    message(FATAL_ERROR "${program} is not a 64-bit ${arch} Mach-O executable:\n${text}")
  endif()
  if(NOT text MATCHES "\n *cmd LC_BUILD_VERSION\n[^\n]*\n *platform macos\n[^\n]*\n *minos ([0-9.]+)\n")
    message(FATAL_ERROR "${program} names no minimum macOS (LC_BUILD_VERSION)")
  endif()
  if(NOT CMAKE_MATCH_1 VERSION_EQUAL minimum)
    message(FATAL_ERROR "${program} needs macOS ${CMAKE_MATCH_1}, not ${minimum}")
  endif()
  # --dylibs-used lists one library a line, tab first: "\t/usr/lib/libSystem.B.dylib (compatibility version …)".
  string(REGEX MATCHALL "\n\t[^\n]+ \\(compatibility version" lines "${text}")
  set(libraries "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n\t(.+) \\(compatibility version$" "\\1" library "${line}")
    list(APPEND libraries "${library}")
  endforeach()
  if(NOT "/usr/lib/libSystem.B.dylib" IN_LIST libraries)
    message(FATAL_ERROR "${program} does not link libSystem: ${libraries}")
  endif()
  list(REMOVE_ITEM libraries /usr/lib/libSystem.B.dylib /usr/lib/libc++.1.dylib)
  if(libraries)
    message(FATAL_ERROR "${program} needs libraries that a Mac may not have: ${libraries}")
  endif()
endfunction()

# How the Mach-O `program` has dyld bind what it imports: `kind_out` is "chained fixups"
# (LC_DYLD_CHAINED_FIXUPS: dyld binds every import at load, there is no lazy binding),
# "bind at load" (LC_DYLD_INFO_ONLY with the header's BINDATLOAD flag, which -bind_at_load
# sets: dyld binds the lazy binds at load too) or "lazy" (LC_DYLD_INFO_ONLY without it: an
# import called through a stub may be bound at its first call); `lazy_out` is the number of
# lazy binds (0 with chained fixups).
function(mcpb_macho_binding kind_out lazy_out program objdump)
  execute_process(COMMAND "${objdump}" --macho --private-headers "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${objdump} --private-headers ${program} failed:\n${errors}")
  endif()
  if(text MATCHES "\n *cmd LC_DYLD_CHAINED_FIXUPS\n")
    set(${kind_out} "chained fixups" PARENT_SCOPE)
    set(${lazy_out} 0 PARENT_SCOPE)
    return()
  endif()
  if(NOT text MATCHES "\n *cmd LC_DYLD_INFO(_ONLY)?\n")
    message(FATAL_ERROR "${program} has neither LC_DYLD_CHAINED_FIXUPS nor LC_DYLD_INFO_ONLY")
  endif()
  # The header's line: "MH_MAGIC_64 ARM64 ALL 0x00 EXECUTE 16 1234 NOUNDEFS DYLDLINK … PIE".
  set(kind lazy)
  if(text MATCHES "\nMH_MAGIC_64 [^\n]* EXECUTE [^\n]* BINDATLOAD[ \n]")
    set(kind "bind at load")
  endif()
  execute_process(COMMAND "${objdump}" --macho --lazy-bind "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${objdump} --lazy-bind ${program} failed:\n${errors}")
  endif()
  # One line a bind under the table's heading: "__DATA __la_symbol_ptr 0x… libSystem _read".
  string(REGEX MATCHALL "\n__[_A-Z]+ +__[_a-z]+ +0x[0-9A-Fa-f]+ " binds "${text}")
  list(LENGTH binds lazy)
  set(${kind_out} "${kind}" PARENT_SCOPE)
  set(${lazy_out} ${lazy} PARENT_SCOPE)
endfunction()

# The symbols that libSystem's stub `stub` (a text-based .tbd, as the macOS SDK and zig ship
# them) exports for `arch`-macos, into `out`.
function(mcpb_tbd_exports out stub arch)
  file(READ "${stub}" text)
  # Each export list: "- targets: [ arm64-macos, … ]" then "symbols: [ _a, _b, … ]".
  string(REGEX MATCHALL "- targets: +\\[[^]]*\\]\n +symbols: +\\[[^]]*\\]" blocks "${text}")
  set(symbols "")
  foreach(block IN LISTS blocks)
    if(NOT block MATCHES "[[ ]${arch}-macos[],]")
      continue()
    endif()
    string(REGEX REPLACE ".*symbols: +\\[" "" names "${block}")
    string(REGEX MATCHALL "[^][ ,'\n]+" names "${names}")
    list(APPEND symbols ${names})
  endforeach()
  if(NOT symbols)
    message(FATAL_ERROR "${stub} exports nothing for ${arch}-macos: is it libSystem's stub?")
  endif()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

# Every symbol the Mach-O `program` imports from a library (its bind and lazy bind tables,
# as a linker that writes LC_DYLD_INFO_ONLY makes them) is among `exports`; sets
# mcpb_last_import_count to how many it imports.
function(mcpb_check_macho_imports program exports objdump)
  execute_process(COMMAND "${objdump}" --macho --bind --lazy-bind "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${objdump} --bind --lazy-bind ${program} failed:\n${errors}")
  endif()
  # "__DATA_CONST __got 0x… pointer 0 libSystem _read", "__DATA __la_symbol_ptr 0x… libSystem _read".
  string(REGEX MATCHALL "\n__[_A-Z]+ +__[_a-z]+ +0x[0-9A-Fa-f]+ [^\n]*" lines "${text}")
  set(imported "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".* " "" symbol "${line}")
    list(APPEND imported "${symbol}")
  endforeach()
  list(REMOVE_DUPLICATES imported)
  set(missing "")
  foreach(symbol IN LISTS imported)
    if(NOT symbol IN_LIST exports)
      list(APPEND missing "${symbol}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "${program} imports symbols that the oldest macOS's libSystem lacks: ${missing}")
  endif()
  list(LENGTH imported count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${program}: no bind table read; does it use chained fixups? (${objdump})")
  endif()
  set(mcpb_last_import_count ${count} PARENT_SCOPE)
endfunction()

# The libraries an ELF program needs (its DT_NEEDED sonames), read with readelf.
function(mcpb_elf_needed out program readelf)
  execute_process(COMMAND "${readelf}" --dynamic "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${readelf} --dynamic ${program} failed:\n${errors}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${text}")
  set(needed "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[(.+)\\]$" "\\1" soname "${line}")
    list(APPEND needed "${soname}")
  endforeach()
  set(${out} "${needed}" PARENT_SCOPE)
endfunction()

# A Linux program that needs the C library alone (glibc's libc, libm and dynamic loader):
# the C++ runtime and fmt are linked in.
function(mcpb_check_self_contained_elf program readelf)
  mcpb_elf_needed(needed "${program}" "${readelf}")
  if(NOT "libc.so.6" IN_LIST needed)
    message(FATAL_ERROR "${program} does not need libc.so.6: is it a Linux program? ${needed}")
  endif()
  list(FILTER needed EXCLUDE REGEX "^(libc\\.so\\.6|libm\\.so\\.6|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
  if(needed)
    message(FATAL_ERROR "${program} needs libraries beside the C library, which a system may lack: ${needed}")
  endif()
endfunction()
