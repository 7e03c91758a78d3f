# Helpers shared by every subsystem folder.

set(MORVANE_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)

# Each library compiles as a few batch sources: the heavy headers (the JSON engine, fmt, the standard library) are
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
set(MORVANE_UNITY_ALONE "(^|/)(commands|tool_formatters(_[a-z]+)?|gtk_shell)\\.cpp$")

# The batches are written here rather than by CMake's own unity build, which names each source by its absolute path:
# a batch then differed between two clones of the repository and no clone but the first could take it from ccache.
# Ours name a source relative to the source folder (`#include "src/core/error.cpp"`, found through `-iquote`), which
# ccache's base folder turns into the same relative path in every clone.
# Called at the end of the folder's CMakeLists.txt, when every source of the target is known.
function(morvane_unity_batches target)
  if(NOT MORVANE_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched "")  # absolute paths
  set(included "") # the same, relative to the source folder
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_source_file_property(skip "${path}" SKIP_UNITY_BUILD_INCLUSION)
    # Generated sources live in the build folder, whose path differs between clones, and a source with flags of its
    # own would lose them in a batch: they compile alone.
    get_source_file_property(generated "${path}" GENERATED)
    get_source_file_property(definitions "${path}" COMPILE_DEFINITIONS)
    get_source_file_property(options "${path}" COMPILE_OPTIONS)
    file(RELATIVE_PATH from_root "${CMAKE_SOURCE_DIR}" "${path}")
    if(source MATCHES "\\$<" OR NOT path MATCHES "\\.cpp$" OR source MATCHES "${MORVANE_UNITY_ALONE}" OR skip
       OR generated OR definitions OR options OR NOT from_root MATCHES "^src/")
      continue()
    endif()
    list(APPEND batched "${path}")
    list(APPEND included "${from_root}")
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()

  set(folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(batch_files "")
  math(EXPR last "(${count} - 1) / ${MORVANE_UNITY_BATCH_SIZE}")
  foreach(index RANGE ${last})
    math(EXPR begin "${index} * ${MORVANE_UNITY_BATCH_SIZE}")
    list(SUBLIST included ${begin} ${MORVANE_UNITY_BATCH_SIZE} members)
    list(JOIN members "\"\n#include \"" lines)
    set(batch "${folder}/batch_${index}.cpp")
    # Written only when the text changes, so a configure run alone recompiles nothing.
    file(CONFIGURE OUTPUT "${batch}" CONTENT "#include \"${lines}\"\n" @ONLY)
    list(APPEND batch_files "${batch}")
  endforeach()

  # The sources stay in the target (for editors and the dependency lists) but compile only inside their batch.
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS "-iquote;${CMAKE_SOURCE_DIR}")
  target_sources(${target} PRIVATE ${batch_files})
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
  # A deferred call's arguments are expanded when it runs, hence the evaluated text.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL morvane_unity_batches morvane_${name})")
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
  morvane_build_paths(${name}_tests kTestFixtures "${PROJECT_SOURCE_DIR}/tests/fixtures")
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()

# morvane_build_paths(<target> <name> <path> [<name> <path> ...])
# Gives a test or benchmark program paths of this build and source folder as constants `morvane::test_support::<name>`
# (declared in tests/support/build_paths.hpp); a path may be a generator expression such as $<TARGET_FILE:morvane>.
# They are defined in one small source written for the target. On the compiler's command line they would enter every
# compile of the target, which would then differ between two clones, and a clone in another folder could take none
# of them from ccache. May be called more than once for a target.
function(morvane_build_paths target)
  get_target_property(pairs ${target} MORVANE_BUILD_PATHS)
  if(NOT pairs)
    set(pairs "")
    cmake_language(EVAL CODE "cmake_language(DEFER CALL morvane_write_build_paths ${target})")
  endif()
  list(APPEND pairs ${ARGN})
  set_target_properties(${target} PROPERTIES MORVANE_BUILD_PATHS "${pairs}")
endfunction()

function(morvane_write_build_paths target)
  get_target_property(pairs ${target} MORVANE_BUILD_PATHS)
  set(content "// Written by the build.\n#include \"support/build_paths.hpp\"\n\nnamespace morvane::test_support {\n\n")
  while(pairs)
    list(POP_FRONT pairs name path)
    string(APPEND content "const char* const ${name} = \"${path}\";\n")
  endwhile()
  string(APPEND content "\n} // namespace morvane::test_support\n")
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp")
  file(GENERATE OUTPUT "${source}" CONTENT "${content}")
  target_sources(${target} PRIVATE "${source}")
  # It misses the cache in every new clone, so it should cost next to nothing: no precompiled header.
  set_source_files_properties("${source}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
endfunction()
