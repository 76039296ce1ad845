# Helpers shared by every folder.
#
# updater_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A static library whose headers are included as "<folder>/<Header>.h"
#   relative to updater/.
# updater_test(<name> SOURCES <files...> [DEPS <targets...>] [INTEGRATION]
#              [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>])
#   A GoogleTest executable whose tests are discovered by CTest; INTEGRATION
#   adds the CTest label "integration". Every test carries
#   KORVANE_TEST_PROPERTIES (KorvaneTestRun.cmake).

# A GoogleTest executable below <root>: headers from <root> and <root>/tests.
function(_korvane_test name root)
  cmake_parse_arguments(ARG "INTEGRATION" "TIMEOUT" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${root} ${root}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props)
  if(ARG_INTEGRATION)
    list(APPEND props LABELS integration)
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  list(APPEND props TIMEOUT ${ARG_TIMEOUT} ${KORVANE_TEST_PROPERTIES})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

function(updater_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/updater)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(updater_test name)
  _korvane_test(${name} ${PROJECT_SOURCE_DIR}/updater ${ARGN})
endfunction()

# The uninstaller's helpers, the same two with the include root uninstaller/
# ("core/Error.h"); tests also see uninstaller/tests/ ("support/TemporaryFolder.h").
# __FILE__ is relative to the repository, so line tags and assertion reports
# carry our own source paths, not the build machine's.
#
# uninstaller_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# uninstaller_test(<name> SOURCES <files...> [DEPS <targets...>] [INTEGRATION]
#                  [RESOURCE_LOCK <locks...>] [TIMEOUT <seconds>])

function(uninstaller_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/uninstaller)
  target_compile_options(${name} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(uninstaller_test name)
  _korvane_test(${name} ${PROJECT_SOURCE_DIR}/uninstaller ${ARGN})
  target_compile_options(${name} PRIVATE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
endfunction()
