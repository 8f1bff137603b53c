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
