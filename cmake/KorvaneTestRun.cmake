# What a CTest run holds besides the tests of each folder.
#
# KORVANE_TEST_PROPERTIES: the properties every test carries (the helpers of
# KorvaneTargets.cmake add them; an add_test of its own adds them with
# set_tests_properties). Each test runs with TMPDIR set to <build>/tmp,
# which the fixture "tests_tmpdir" makes afresh before the first test and
# finds empty after the last one, or the run fails: a test leaves nothing
# behind, not even in a child process that ends with _exit.

set(KORVANE_TESTS_TMPDIR ${CMAKE_BINARY_DIR}/tmp)
set(KORVANE_TEST_PROPERTIES
  ENVIRONMENT TMPDIR=${KORVANE_TESTS_TMPDIR}
  FIXTURES_REQUIRED tests_tmpdir)

add_test(NAME tests_tmpdir_setup COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests-tmpdir setup ${KORVANE_TESTS_TMPDIR})
add_test(NAME tests_tmpdir_check COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests-tmpdir check ${KORVANE_TESTS_TMPDIR})
set_tests_properties(tests_tmpdir_setup PROPERTIES FIXTURES_SETUP tests_tmpdir)
set_tests_properties(tests_tmpdir_check PROPERTIES FIXTURES_CLEANUP tests_tmpdir)

# The lock rules of both programs, checked by clang over every source of
# theirs (several CPU-minutes): label "lint", so that -L lint runs it alone
# and -LE lint leaves it out, and alone on the machine, as it takes every core.
add_test(NAME check_thread_safety
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-thread-safety ${CMAKE_BINARY_DIR})
set_tests_properties(check_thread_safety PROPERTIES
  LABELS lint RUN_SERIAL TRUE TIMEOUT 3600 ${KORVANE_TEST_PROPERTIES})

# Every C++ source is formatted as its folder's .clang-format says.
add_test(NAME check_format COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-format)
set_tests_properties(check_format PROPERTIES LABELS lint ${KORVANE_TEST_PROPERTIES})

# No test is listed as disabled: a body that only another test runs (in a
# child process) is not a test of its own.
add_test(NAME tests_none_disabled COMMAND ${CMAKE_CURRENT_LIST_DIR}/tests-none-disabled ${CMAKE_BINARY_DIR})
set_tests_properties(tests_none_disabled PROPERTIES LABELS lint ${KORVANE_TEST_PROPERTIES})
