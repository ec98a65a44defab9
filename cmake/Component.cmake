# One component is one folder: its sources build one library named after it, and its *_test.cpp
# files one test program. Sources are globbed so that adding a file needs no edit here.
#
#   qp_component(<target> [DEPS <libs>...] [TEST_DEPS <libs>...] [FUZZ_DEPS <libs>...]
#                [TEST_LOCK <name>])
#
# TEST_LOCK: tests of components naming the same lock never run at the same time (those that start
# a display server, a private bus and a tray host each, which a loaded machine cannot start in
# parallel reliably); other tests still run beside them.
#
# Files ending in _test.cpp go to the test program, _fuzz.cpp to fuzz targets (each links the
# component and FUZZ_DEPS, never the fake server, which clang's Asio cannot build; with QP_FUZZ a
# libFuzzer program, otherwise <target>_replay, a test that replays the target's seeds),
# main.cpp is left to the folder's own CMakeLists.
#
# Boundaries (scripts/check-boundaries, run by scripts/test): a component includes headers only of
# itself and of the components named in its DEPS (its tests also TEST_DEPS); headers whose names
# contain "_test" are test support, for tests only; a header whose name ends in "_internal.h" is
# private to its folder.

# A test that hangs fails with its output after this long instead of holding the whole run; the
# longest tests take a few minutes under the sanitizers on a loaded machine.
set(QP_TEST_TIMEOUT 900 CACHE STRING "seconds any one test may run")

# Warnings on for our own code only; errors only with QP_WERROR (the trees scripts/test builds), because a
# compiler's false positives at other optimisation levels must not stop someone packaging the agent.
function(qp_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QP_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(qp_component target)
  cmake_parse_arguments(ARG "" "TEST_LOCK" "DEPS;TEST_DEPS;FUZZ_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  set(fuzzers "")
  foreach(f IN LISTS all_sources)
    get_filename_component(name ${f} NAME)
    if(name MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(name MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${f})
    elseif(NOT name MATCHES "^(main|starter)\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    qp_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(QP_BUILD_TESTS AND tests)
    add_executable(${target}_test ${tests})
    target_link_libraries(${target}_test PRIVATE ${target} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    qp_warnings(${target}_test)
    set(properties ENVIRONMENT "QP_SOURCE_DIR=${PROJECT_SOURCE_DIR}" TIMEOUT ${QP_TEST_TIMEOUT})
    if(ARG_TEST_LOCK)
      list(APPEND properties RESOURCE_LOCK ${ARG_TEST_LOCK})
    endif()
    # Listing a large test program under the sanitizers can take seconds on a busy machine; past the
    # default 5 s ctest would give up on the whole run.
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()

  foreach(f IN LISTS fuzzers)
    get_filename_component(fname ${f} NAME_WE)
    if(QP_FUZZ)
      add_executable(${fname} ${f})
      target_link_libraries(${fname} PRIVATE ${target} ${ARG_FUZZ_DEPS})
      target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
      target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
      qp_warnings(${fname})
    elseif(QP_BUILD_TESTS)
      # Every other build with tests compiles the target with the replay main and runs its seeds and saved
      # inputs (testing/fuzz-inputs/<target>/) as a test, so no target stops building unnoticed.
      add_executable(${fname}_replay ${f} ${PROJECT_SOURCE_DIR}/testing/fuzzreplay/main.cpp)
      target_link_libraries(${fname}_replay PRIVATE ${target} ${ARG_FUZZ_DEPS})
      qp_warnings(${fname}_replay)
      add_test(NAME ${fname}_replay COMMAND ${fname}_replay ${PROJECT_SOURCE_DIR}/testing/fuzz-inputs/${fname})
      set_tests_properties(${fname}_replay PROPERTIES TIMEOUT ${QP_TEST_TIMEOUT})
    endif()
  endforeach()
endfunction()

# Adds every sub-folder that has a CMakeLists.txt, so components can be added without editing the parent.
function(qp_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
