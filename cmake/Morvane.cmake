# Helpers shared by every subsystem folder.

set(MORVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# morvane_library(<name> SOURCES ... DEPS ... [PUBLIC_DEPS ...])
# One static library per subsystem folder, named morvane_<name>; headers are included as "<name>/file.hpp".
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(morvane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(morvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(morvane_${name} PRIVATE ${MORVANE_WARNINGS})
  target_link_libraries(morvane_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# morvane_test(<name> SOURCES ... DEPS ...)
# One GoogleTest executable per subsystem folder; cases are discovered when the tests run, not at build time.
function(morvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_compile_options(${name}_tests PRIVATE ${MORVANE_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE MORVANE_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
