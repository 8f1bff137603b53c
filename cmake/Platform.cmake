# Where systems differ, the transport layer has one source file per system, as siblings
# (readiness_epoll.cpp beside readiness_kqueue.cpp, ...); this picks this system's, by name
# within src/transport. The fuzz targets compile some of them too.

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(mcpb_readiness_source readiness_epoll.cpp)
  set(mcpb_random_source random_getrandom.cpp)
  set(mcpb_pages_source pages_mremap.cpp)
  set(mcpb_large_pages_source large_pages_madvise.cpp)
elseif(APPLE OR CMAKE_SYSTEM_NAME MATCHES "BSD|DragonFly")
  set(mcpb_readiness_source readiness_kqueue.cpp)
  set(mcpb_random_source random_arc4random.cpp)
  set(mcpb_pages_source pages_portable.cpp)
  set(mcpb_large_pages_source large_pages_none.cpp)
else()
  set(mcpb_readiness_source readiness_none.cpp)
  set(mcpb_random_source random_arc4random.cpp)
  set(mcpb_pages_source pages_portable.cpp)
  set(mcpb_large_pages_source large_pages_none.cpp)
endif()
