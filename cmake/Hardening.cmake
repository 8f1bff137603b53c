# mcpb_hardening: what Debian's hardening build flags ask of a program, for every target of
# ours, so that the packages need no extra flags (lintian's hardening-no-fortify-functions
# and hardening-no-bindnow):
#   _FORTIFY_SOURCE=2 in optimised builds: string and memory calls of known sizes are
#     checked (it needs optimisation to work). Not under the sanitizers, whose interceptors
#     already check those calls and which fortified calls bypass;
#   full RELRO with immediate binding (-z relro -z now) where the linker takes them: every
#     symbol is bound at start and the table of them is read-only before main runs. The
#     token needs immediate binding too: the dynamic linker's lazy binding saves every
#     vector register on the stack at a function's first call, when a register may still
#     hold bytes of the token, after the stack was wiped (see "Memory" in docs/security.md).
#     Apple's linker has neither option: there it is -bind_at_load, where the linker takes
#     it (Apple's does, and writes chained fixups for macOS 12 and later, with no lazy
#     binding at all; zig 0.11's refuses it and writes lazy binds). The package test on a
#     Mac and cross.macho read which the programs got (docs/security.md, "Memory").

include(CheckLinkerFlag)

add_library(mcpb_hardening INTERFACE)
set(mcpb_fortified OFF)
if(NOT MCPB_SANITIZE AND NOT MCPB_TSAN AND NOT MCPB_FUZZ)
  # -U first: some compilers define it already, with another level.
  target_compile_options(mcpb_hardening INTERFACE
    "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    set(mcpb_fortified ON)
  endif()
endif()
if(NOT APPLE)
  check_linker_flag(CXX "LINKER:-z,relro,-z,now" MCPB_LINKER_HAS_BIND_NOW)
  if(MCPB_LINKER_HAS_BIND_NOW)
    target_link_options(mcpb_hardening INTERFACE "LINKER:-z,relro,-z,now")
  endif()
endif()
if(APPLE)
  check_linker_flag(CXX "LINKER:-bind_at_load" MCPB_LINKER_HAS_BIND_AT_LOAD)
  if(MCPB_LINKER_HAS_BIND_AT_LOAD)
    target_link_options(mcpb_hardening INTERFACE "LINKER:-bind_at_load")
  endif()
endif()
# Whether this build's programs carry both, as the packages of the install preset do: the
# package test then holds them to it.
if(mcpb_fortified AND MCPB_LINKER_HAS_BIND_NOW)
  set(mcpb_hardened ON)
else()
  set(mcpb_hardened OFF)
endif()
