# mcpb_sanitizers: compile and link flags of the sanitizer builds; empty otherwise.

option(MCPB_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MCPB_TSAN "Build with ThreadSanitizer" OFF)

if(MCPB_SANITIZE AND MCPB_TSAN)
  message(FATAL_ERROR "ThreadSanitizer cannot share a build with AddressSanitizer: "
                      "set only one of MCPB_SANITIZE and MCPB_TSAN")
endif()

add_library(mcpb_sanitizers INTERFACE)
set(mcpb_sanitizer_flags "")
if(MCPB_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The layer libraries the fuzzers link carry libFuzzer's coverage hooks too; only the
  # fuzz targets themselves link libFuzzer (-fsanitize=fuzzer, fuzz/CMakeLists.txt). clang 14
  # cannot compile a coroutine with UBSan's function-type check ("Cannot represent a
  # difference across sections"), so that one check is left out.
  set(mcpb_sanitizer_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                           -fno-sanitize-recover=undefined)
elseif(MCPB_SANITIZE)
  set(mcpb_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(MCPB_TSAN)
  set(mcpb_sanitizer_flags -fsanitize=thread)
endif()
if(mcpb_sanitizer_flags)
  target_compile_options(mcpb_sanitizers INTERFACE ${mcpb_sanitizer_flags} -fno-omit-frame-pointer)
  target_link_options(mcpb_sanitizers INTERFACE ${mcpb_sanitizer_flags})
endif()
if(MCPB_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ warns that ThreadSanitizer does not model std::atomic_thread_fence, which Asio
  # calls around every handler. Those fences only back up the mutexes of Asio's queues,
  # which ThreadSanitizer does follow, so the warning is noise here.
  target_compile_options(mcpb_sanitizers INTERFACE -Wno-tsan)
endif()
