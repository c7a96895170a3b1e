# zuruver_component(<name> [UNITY] [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Declares the static library `zuruver_<name>` from every *.cc below the
# calling folder except *_test.cc, and, when tests are on, one GoogleTest
# binary `<name>_test` from every *_test.cc. Headers are included as
# "<folder>/<file>.h" relative to src/.
#
# UNITY compiles the library and its tests a few files per translation unit:
# folders whose files all parse the same large headers build several times
# cheaper that way. Such a folder keeps file-local names unique across files.
# A target's files are split into batches of even size, about ZURUVER_UNITY_BATCH each: a short
# last batch would parse the same headers again for one or two files. The batches are large:
# every batch parses the same headers and compiles the same inline and template code again, so
# a target in one batch compiles in about half the CPU time of three; 2 cores are kept busy by
# the number of targets, and the largest batch stays within a compiler's memory at -j 8.
#
# The tests' own code is built with -Og in optimized builds: it compiles in about half the
# time of -O2 and runs the same, since the work is in the libraries, which keep the build
# type's flags (so release tests still run the release code).
# The sanitizer build instruments the libraries, where the code under test lives, and leaves the
# tests' own code plain: it compiles markedly faster, and the libraries' accesses are
# still checked (the runtime is linked into every test binary).
#
# ctest runs each test case in a process of its own, except in the sanitizer build: there a
# process start costs about a second (the runtime maps its shadow memory and registers every
# global), so each binary runs in a few shards (GoogleTest's own sharding), enough to keep every
# core busy to the end instead of waiting on the two longest binaries.
set(ZURUVER_SANITIZE_SHARDS 4)
set(ZURUVER_UNITY_BATCH 24)

# zuruver_unity(<target> <file count>)
function(zuruver_unity target count)
  math(EXPR batches "(${count} + ${ZURUVER_UNITY_BATCH} / 2) / ${ZURUVER_UNITY_BATCH}")
  if(batches LESS 1)
    set(batches 1)
  endif()
  math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  # GCC takes a .cc file included into a unity source for a header and warns about its
  # classes holding file-local types; within one .cc that is sound.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

function(zuruver_test_options target)
  if(ZURUVER_SANITIZE OR CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(ZURUVER_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
    math(EXPR last "${ZURUVER_SANITIZE_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}.${shard} COMMAND ${target})
      set_tests_properties(${target}.${shard} PROPERTIES TIMEOUT 3000 ENVIRONMENT
        "GTEST_TOTAL_SHARDS=${ZURUVER_SANITIZE_SHARDS};GTEST_SHARD_INDEX=${shard}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 600)
  endif()
endfunction()

function(zuruver_component name)
  cmake_parse_arguments(ARG "UNITY" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  set(lib zuruver_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    if(ARG_UNITY)
      list(LENGTH srcs count)
      zuruver_unity(${lib} ${count})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()
  if(ZURUVER_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock
                          GTest::gtest_main)
    if(ARG_UNITY)
      list(LENGTH tests count)
      zuruver_unity(${name}_test ${count})
    endif()
    zuruver_test_options(${name}_test)
  endif()
endfunction()
