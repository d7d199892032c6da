# Build helpers shared by every folder.

set(LUMIVO_WARNINGS -Wall -Wextra -Werror)
# GCC 12 at -O3 reports -Wrestrict and -Wmaybe-uninitialized inside the
# standard library's own string and variant code once it has inlined it into
# ours (std::string's operator+, moves of std::variant and std::optional):
# false positives that would fail every Release build under -Werror. Only
# there are the two left out; every other build keeps them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND LUMIVO_WARNINGS $<$<CONFIG:Release>:-Wno-restrict> $<$<CONFIG:Release>:-Wno-maybe-uninitialized>)
endif()

# lumivo_library(NAME SOURCES... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library with its public headers in include/.
function(lumivo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LUMIVO_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# lumivo_tests(LIBS ...): every tests/*_test.cpp of the current folder becomes
# one test binary (one process per test case under ctest), with the shared
# fixtures of foundation_testing (foundation/testing/*.h). Test cases whose
# name contains "Dbus" need a session bus, which scripts/test provides.
# LABEL <label> LABELLED <file names...>: the test cases of those files carry
# the ctest label, e.g. for tests that run only in a machine of their own.
function(lumivo_tests)
  if(NOT LUMIVO_BUILD_TESTS OR LUMIVO_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LABEL" "LIBS;LABELLED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${rel}")
  foreach(src ${tests})
    get_filename_component(base ${src} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${src})
    target_compile_options(${exe} PRIVATE ${LUMIVO_WARNINGS})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} foundation_testing GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${exe} PRIVATE
      TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests"
      TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
      PROJECT_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(labels "")
    get_filename_component(name ${src} NAME)
    if(name IN_LIST ARG_LABELLED)
      set(labels LABELS ${ARG_LABEL})
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ${labels})
  endforeach()
endfunction()

# lumivo_bundle(TARGET BUNDLE <Name.app|Name.plugin> IDENTIFIER <id> [VERSION v]
#               [INFO_EXTRA <xml fragment>] [RESOURCES files...])
# Lays an executable or shared-object target out as a bundle under
# build/bundles/: <Name>/Contents/{Info.plist, MacOS/<exe>, Resources/}.
function(lumivo_bundle target)
  cmake_parse_arguments(ARG "" "BUNDLE;IDENTIFIER;VERSION;INFO_EXTRA" "RESOURCES" ${ARGN})
  if(NOT ARG_VERSION)
    set(ARG_VERSION ${PROJECT_VERSION})
  endif()
  set(contents ${PROJECT_BINARY_DIR}/bundles/${ARG_BUNDLE}/Contents)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${contents}/MacOS
    LIBRARY_OUTPUT_DIRECTORY ${contents}/MacOS)
  get_target_property(exe_name ${target} OUTPUT_NAME)
  if(NOT exe_name)
    set(exe_name ${target})
  endif()
  set(BUNDLE_IDENTIFIER ${ARG_IDENTIFIER})
  set(BUNDLE_VERSION ${ARG_VERSION})
  set(BUNDLE_EXECUTABLE ${exe_name})
  set(BUNDLE_INFO_EXTRA "${ARG_INFO_EXTRA}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${contents}/Info.plist @ONLY)
  file(MAKE_DIRECTORY ${contents}/Resources)
  foreach(res ${ARG_RESOURCES})
    get_filename_component(res_name ${res} NAME)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${res} ${contents}/Resources/${res_name})
  endforeach()
endfunction()

# lumivo_fuzzer(NAME <name> SOURCES... [HEADERS ...] [INCLUDES dirs...]
#               [FLAGS ...] [LIBS ...] [ARGS ...] CORPUS <dir> SECONDS <n>)
# A libFuzzer target. The main build uses gcc, so the fuzzer is compiled
# straight with clang++ (libFuzzer, ASan, UBSan) from the few sources it needs,
# into build/fuzz/<name>_fuzzer (target <name>_fuzzer; HEADERS are what it is
# rebuilt on besides SOURCES). The test <Name>Fuzzer.SeedCorpus runs it on the
# seed corpus CORPUS for SECONDS s, with the libFuzzer options ARGS (e.g.
# -max_len=...); new inputs go to build/fuzz/<name>-corpus/, crashes to
# build/fuzz/crash-*. A crash fails the test (libFuzzer's own exit code for
# it, 77, is the skip code). Without clang or its libFuzzer runtime the
# test is reported as skipped.
function(lumivo_fuzzer)
  # A sanitized build runs the suite again under ASan and UBSan; the fuzzers
  # are sanitized builds of their own and already ran in the plain build.
  if(LUMIVO_SANITIZE)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;CORPUS;SECONDS" "SOURCES;HEADERS;INCLUDES;FLAGS;LIBS;ARGS" ${ARGN})
  set(fuzz_out ${PROJECT_BINARY_DIR}/fuzz)
  set(fuzzer ${fuzz_out}/${ARG_NAME}_fuzzer)
  string(SUBSTRING "${ARG_NAME}" 0 1 first)
  string(SUBSTRING "${ARG_NAME}" 1 -1 rest)
  string(TOUPPER "${first}" first)
  set(test_name ${first}${rest}Fuzzer.SeedCorpus)

  find_program(LUMIVO_CLANGXX NAMES clang++ clang++-14)
  set(fuzz_missing "")
  if(NOT LUMIVO_CLANGXX OR NOT EXISTS "${LUMIVO_CLANGXX}")
    set(fuzz_missing "clang++ is not installed (scripts/setup installs clang)")
  else()
    execute_process(
      COMMAND ${LUMIVO_CLANGXX} -print-file-name=libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a
      OUTPUT_VARIABLE fuzz_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${fuzz_runtime}" OR NOT EXISTS "${fuzz_runtime}")
      set(fuzz_missing "clang's libFuzzer runtime is not installed (libclang-rt-14-dev)")
    endif()
  endif()

  if(NOT fuzz_missing)
    list(TRANSFORM ARG_INCLUDES PREPEND -I OUTPUT_VARIABLE include_flags)
    add_custom_command(OUTPUT ${fuzzer}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${fuzz_out}
      COMMAND ${LUMIVO_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              ${include_flags} ${ARG_FLAGS}
              ${ARG_SOURCES} ${ARG_LIBS} -o ${fuzzer}
      DEPENDS ${ARG_SOURCES} ${ARG_HEADERS}
      COMMENT "Building the ${ARG_NAME} fuzzer with clang++"
      VERBATIM)
    add_custom_target(${ARG_NAME}_fuzzer ALL DEPENDS ${fuzzer})
  endif()

  if(LUMIVO_BUILD_TESTS AND NOT LUMIVO_FUZZ_ONLY)
    if(fuzz_missing)
      add_test(NAME ${test_name}
               COMMAND sh -c "echo \"$1\"; exit 77" sh "skipped: ${fuzz_missing}")
    else()
      file(MAKE_DIRECTORY ${fuzz_out}/${ARG_NAME}-corpus)
      add_test(NAME ${test_name}
               COMMAND ${fuzzer} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
                       -error_exitcode=1 -timeout_exitcode=1
                       -artifact_prefix=${fuzz_out}/ ${ARG_ARGS}
                       ${fuzz_out}/${ARG_NAME}-corpus ${ARG_CORPUS})
    endif()
    set_tests_properties(${test_name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
  endif()
endfunction()
