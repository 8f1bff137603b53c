# A cross build for macOS cannot run what it builds: its test cross.macho reads every
# program it built instead (cmake/CheckMachO.cmake), with LLVM's objdump, which reads Mach-O
# on any system (Debian: llvm-14).
find_program(MCPB_LLVM_OBJDUMP NAMES llvm-objdump-14 llvm-objdump REQUIRED
             DOC "LLVM's objdump, which reads the Mach-O programs of a cross build")

# cross.macho: every executable target of the project, the two programs and every test
# program, is a Mach-O executable for this build's processor and minimum macOS that needs
# libSystem alone and imports nothing that libSystem's stub for that macOS lacks (the
# toolchain's MCPB_MACOS_LIBSYSTEM_STUB); it prints how each binds. Called last, when every
# target exists.
function(mcpb_add_macho_test)
  set(programs "")
  set(folders "${PROJECT_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND programs "$<TARGET_FILE:${target}>")
      endif()
    endforeach()
    get_property(children DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
  endwhile()
  list(JOIN programs "," programs)
  add_test(NAME cross.macho
    COMMAND "${CMAKE_COMMAND}"
      -D "PROGRAMS=${programs}"
      -D "ARCH=${CMAKE_SYSTEM_PROCESSOR}"
      -D "MINIMUM_MACOS=${CMAKE_OSX_DEPLOYMENT_TARGET}"
      -D "OBJDUMP=${MCPB_LLVM_OBJDUMP}"
      -D "LIBSYSTEM_STUB=${MCPB_MACOS_LIBSYSTEM_STUB}"
      -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CheckMachO.cmake")
  set_tests_properties(cross.macho PROPERTIES LABELS cross)
endfunction()
