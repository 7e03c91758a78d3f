# Helpers shared by every subsystem folder.

set(MORVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Each library compiles as a few unity sources: the heavy headers (the JSON engine, fmt, the standard library) are
# parsed once per batch instead of once per file. Names private to a source (anonymous namespaces, static
# functions) therefore have to be unique within their folder.
# On by default; `cmake -DMORVANE_UNITY=OFF build` compiles one source per unit again. The option's first name stayed
# off in the caches of build folders configured before unity became the default; it is dropped so they switch too.
option(MORVANE_UNITY "Compile each library in batches of sources" ON)
unset(MORVANE_UNITY_BUILD CACHE)
set(MORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
# Sources that compile alone even in a unity build: their time goes into instantiating their own templates (a
# folder's command rows, the tool formatters, the window shell), not into parsing headers, so a batch would only add
# its other sources' time to theirs and lengthen the build's longest path.
set(MORVANE_UNITY_ALONE "(^|/)(commands|tool_formatters_[a-z]+|gtk_shell)\\.cpp$")

# Called at the end of the folder's CMakeLists.txt, when every source of the target is known.
function(morvane_unity_alone target)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(source MATCHES "${MORVANE_UNITY_ALONE}")
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# g++ warns when a class with linkage (a source's `Impl`) has a member whose type sits in an anonymous namespace, but
# only where the class is defined in an included file, as every source of a unity batch is: compiled alone, the same
# source is silent. Folders whose sources hold such members call this after morvane_library.
function(morvane_unity_private_members target)
  if(MORVANE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# morvane_library(<name> SOURCES ... DEPS ... [PUBLIC_DEPS ...])
# One static library per subsystem folder, named morvane_<name>; headers are included as "<name>/file.hpp".
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(morvane_${name} STATIC ${ARG_SOURCES})
  set_target_properties(morvane_${name} PROPERTIES UNITY_BUILD ${MORVANE_UNITY}
                                                   UNITY_BUILD_BATCH_SIZE ${MORVANE_UNITY_BATCH_SIZE})
  # A deferred call's arguments are expanded when it runs, hence the evaluated text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL morvane_unity_alone morvane_${name})")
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
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} morvane_test_support GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name}_tests PRIVATE MORVANE_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
