# Helpers shared by the folders' CMakeLists.txt.
#
# velmio_library(NAME [SUBDIRS dir...] [DEPS target...])
#   a static library of every .cpp and .c in the current folder and the named
#   subfolders, linked publicly to DEPS; an interface library while the folder
#   holds only headers.
# velmio_tests(NAME [DEPS target...])
#   one GoogleTest program of every *_test.cpp (and *_util.cpp helper) in the
#   current folder, each case discovered as its own ctest test. Every case
#   runs with the default-area resolvers and the node-list service set to a
#   closed loopback port, so no test asks the public resolvers or a host of
#   the service.
# velmio_fuzzer(NAME SOURCE [DEPS target...])
#   a libFuzzer target, built only when VELMIO_FUZZ is on (clang); the
#   velmio_fuzzers target builds them all.
#
# With VELMIO_FUZZ every target of the build is compiled with coverage guards
# and the address and undefined-behaviour checks, so the fuzzers see the
# branches and catch the faults of the libraries they drive, not only of
# their own source; each fuzzer alone links libFuzzer's driver.
if(VELMIO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(velmio_fuzzers)
endif()

function(velmio_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(velmio_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_util.cpp)
  add_executable(${name} ${srcs} ${helpers})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE VELMIO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             VELMIO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120
                       ENVIRONMENT "VELMIO_AREA_RESOLVERS=127.0.0.1:1"
                       ENVIRONMENT_MODIFICATION "VELMIO_NODELIST_URL=set:http://127.0.0.1:1/index.php/get_nodes")
endfunction()

function(velmio_fuzzer name source)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT VELMIO_FUZZ)
    return()
  endif()
  add_executable(${name} ${source})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(velmio_fuzzers ${name})
endfunction()
