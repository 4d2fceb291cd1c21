# Helpers shared by the library folders.

# Where test support programs put their executables, so tests can find them without naming targets.
set(CINDRAL_SUPPORT_BIN ${CMAKE_BINARY_DIR}/support-bin)
# ...and the tree's folders, from "test_support/build_paths.h" under this include folder.
set(CINDRAL_BUILD_PATHS_INCLUDE ${CMAKE_BINARY_DIR}/test-support-generated)
configure_file(${CMAKE_SOURCE_DIR}/test-support/build_paths.h.in
               ${CINDRAL_BUILD_PATHS_INCLUDE}/test_support/build_paths.h @ONLY)

# Test properties beyond the time-out and label: the sanitizer's options, which the support programs a test starts
# inherit through the environment. Reports go to files under sanitizer-reports/ (one per process), so that a report
# in a started program, whose output the test may not show, is still seen: scripts/test fails a stage on any file
# there. (UBSan beside ASan prints to standard error whatever log_path says; -fno-sanitize-recover makes its
# reports fatal.) Under TSan, the suppressions; a report makes the process exit non-zero at its end.
set(CINDRAL_TEST_PROPERTIES "")
set(cindral_reports ${CMAKE_BINARY_DIR}/sanitizer-reports)
if(CINDRAL_TSAN)
  set(CINDRAL_TEST_PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/test-support/tsan.supp:log_path=${cindral_reports}/tsan")
elseif(CINDRAL_ASAN)
  set(CINDRAL_TEST_PROPERTIES ENVIRONMENT "ASAN_OPTIONS=log_path=${cindral_reports}/asan")
endif()

# cindral_test_binary(NAME LIB [LIBS...]): one GoogleTest binary from the folder's tests/*.cc.
function(cindral_test_binary name)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cc)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/test-support/include
                             ${CINDRAL_BUILD_PATHS_INCLUDE})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name} ${CINDRAL_TEST_PROPERTIES})
endfunction()

# Builds every test support program, so one test binary can be built alone with what its tests start.
add_custom_target(support-programs)

# cindral_support_program(NAME SOURCES...): a test support executable placed in CINDRAL_SUPPORT_BIN.
function(cindral_support_program name)
  add_executable(${name} ${ARGN})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CINDRAL_SUPPORT_BIN})
  add_dependencies(support-programs ${name})
endfunction()

# cindral_compile_failure(NAME FILE <source or header> [INCLUDE <the header's include name>] FROM <text> TO <text>
#                         EXPECT <regular expression> LIBRARY <target>)
# A test (label compile-failure) that FILE stops compiling when FROM, which it must hold, becomes TO, with EXPECT
# in the compiler's output. A copy of FILE so changed is compiled with LIBRARY's flags, a header through a unit
# that includes it by INCLUDE (the copy found first), in a target of its own outside `all` that the test builds.
# The tests take turns: each runs the build tool in the one build tree.
function(cindral_compile_failure name)
  cmake_parse_arguments(arg "" "FILE;INCLUDE;FROM;TO;EXPECT;LIBRARY" "" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/compile-failure/${name})
  if(arg_INCLUDE)
    set(copy ${dir}/include/${arg_INCLUDE})
    set(unit ${dir}/unit.cc)
    file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"${arg_INCLUDE}\"\n")
  else()
    get_filename_component(file_name ${arg_FILE} NAME)
    set(copy ${dir}/${file_name})
    set(unit)
  endif()
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_COMMAND} -DIN=${arg_FILE} -DOUT=${copy} -DFROM=${arg_FROM} -DTO=${arg_TO}
            -P ${CMAKE_SOURCE_DIR}/cmake/replace_text.cmake
    DEPENDS ${arg_FILE} ${CMAKE_SOURCE_DIR}/cmake/replace_text.cmake VERBATIM)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${unit} ${copy})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARY})
  if(arg_INCLUDE)
    target_include_directories(${name} BEFORE PRIVATE ${dir}/include)
  endif()
  # The first error is the one expected; the rest of the unit need not be compiled.
  target_compile_options(${name} PRIVATE -fmax-errors=1)
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DTARGET=${name}
                                "-DEXPECT=${arg_EXPECT}" -P ${CMAKE_SOURCE_DIR}/cmake/expect_compile_failure.cmake)
  set_tests_properties(${name} PROPERTIES LABELS compile-failure RESOURCE_LOCK build-tree TIMEOUT 300)
endfunction()
