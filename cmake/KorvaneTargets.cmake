# Helpers shared by every folder.
#
# updater_library(<name> SOURCES <files...> [DEPS <targets...>] [PRIVATE_DEPS <targets...>])
#   A static library whose headers are included as "<folder>/<Header>.h"
#   relative to updater/. It owns the headers beside its sources.
# updater_interface(<name> HEADERS <files...> [DEPS <targets...>])
#   The interface target of an updater module: its public header(s) only.
#   Libraries that include a module's public header link this target; only
#   the service (and white-box tests) link the module's implementation.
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

# Every updater target, what it links (public and private) and the headers
# it owns, for the include-versus-link check (scripts/check-includes). The
# helpers record; updater_write_link_manifest writes the file once every
# target exists.
function(_updater_record name kind public private headers)
  set_property(GLOBAL APPEND PROPERTY UPDATER_TARGETS ${name})
  set_property(GLOBAL PROPERTY UPDATER_${name}_KIND "${kind}")
  set_property(GLOBAL PROPERTY UPDATER_${name}_PUBLIC "${public}")
  set_property(GLOBAL PROPERTY UPDATER_${name}_PRIVATE "${private}")
  set_property(GLOBAL PROPERTY UPDATER_${name}_HEADERS "${headers}")
endfunction()

function(updater_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/updater)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})
  # The headers in the folders of its sources, less those an interface
  # target claims (the manifest lets interface targets win).
  set(headers)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(folder ${source} DIRECTORY)
    if(NOT IS_ABSOLUTE "${folder}")
      set(folder ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    endif()
    file(GLOB found ${folder}/*.h)
    list(APPEND headers ${found})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  _updater_record(${name} library "${ARG_DEPS}" "${ARG_PRIVATE_DEPS}" "${headers}")
endfunction()

function(updater_interface name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/updater)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  list(TRANSFORM ARG_HEADERS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  _updater_record(${name} interface "${ARG_DEPS}" "" "${ARG_HEADERS}")
endfunction()

function(updater_test name)
  _korvane_test(${name} ${PROJECT_SOURCE_DIR}/updater ${ARGN})
  cmake_parse_arguments(ARG "INTEGRATION" "TIMEOUT" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  _updater_record(${name} test "" "${ARG_DEPS}" "")
endfunction()

# Writes <build>/updater-links.json: {target: {kind, public, private, headers}}.
function(updater_write_link_manifest)
  get_property(targets GLOBAL PROPERTY UPDATER_TARGETS)
  set(json "{")
  set(separator "")
  foreach(name IN LISTS targets)
    string(APPEND json "${separator}\n  \"${name}\": {")
    get_property(kind GLOBAL PROPERTY UPDATER_${name}_KIND)
    string(APPEND json "\"kind\": \"${kind}\"")
    foreach(field public private headers)
      string(TOUPPER ${field} upper)
      get_property(values GLOBAL PROPERTY UPDATER_${name}_${upper})
      set(items "")
      set(comma "")
      foreach(value IN LISTS values)
        string(APPEND items "${comma}\"${value}\"")
        set(comma ", ")
      endforeach()
      string(APPEND json ", \"${field}\": [${items}]")
    endforeach()
    string(APPEND json "}")
    set(separator ",")
  endforeach()
  string(APPEND json "\n}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/updater-links.json "${json}")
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
