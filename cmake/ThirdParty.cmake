# Third-party libraries that a program may take from their static archives instead of their shared libraries.
#
# Each shared library costs the start of a program more than its code: the loader maps it, looks up its symbols
# (in libstdc++ and in each other) and runs its initialisers, before `main`. The headless program (morvane-core)
# sets MORVANE_STATIC_THIRD_PARTY on itself and links the archives: its start to the first answer is mostly that
# loading (see docs/architecture.md, "Start-up and memory"). Every other program (the window program, whose WebKit
# loads the shared ICU anyway and must not meet a second copy of it in the program, the tests, the benchmarks) links
# the shared libraries. A library whose archive is missing is linked shared everywhere.
#
# morvane_third_party(<name> SHARED <target> ARCHIVES <file names...>) defines morvane_third_party_<name>, which
# the folders link in place of <target>, and sets MORVANE_THIRD_PARTY_<name>_ARCHIVED when the archives were found.

find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(MORVANE_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MORVANE_YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(MORVANE_GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(MORVANE_QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)
find_package(SQLite3 REQUIRED)

function(morvane_third_party name)
  cmake_parse_arguments(ARG "" "SHARED" "ARCHIVES" ${ARGN})
  set(archives "")
  foreach(file_name IN LISTS ARG_ARCHIVES)
    string(MAKE_C_IDENTIFIER "MORVANE_ARCHIVE_${file_name}" variable)
    find_library(${variable} NAMES ${file_name})
    if(NOT ${variable})
      message(STATUS "${file_name} not found: ${name} is linked as a shared library by every program")
      set(archives "")
      break()
    endif()
    list(APPEND archives "${${variable}}")
  endforeach()
  add_library(morvane_third_party_${name} INTERFACE)
  set(MORVANE_THIRD_PARTY_${name}_ARCHIVED FALSE PARENT_SCOPE)
  if(NOT archives)
    target_link_libraries(morvane_third_party_${name} INTERFACE ${ARG_SHARED})
    return()
  endif()
  # Evaluated for the program being linked; a folder's library, compiled, sees the shared target's include folders.
  set(static "$<BOOL:$<TARGET_PROPERTY:MORVANE_STATIC_THIRD_PARTY>>")
  target_link_libraries(morvane_third_party_${name} INTERFACE "$<$<NOT:${static}>:${ARG_SHARED}>")
  foreach(archive IN LISTS archives)
    target_link_libraries(morvane_third_party_${name} INTERFACE "$<${static}:${archive}>")
  endforeach()
  target_link_libraries(morvane_third_party_${name} INTERFACE "$<${static}:Threads::Threads>"
                                                              "$<${static}:${CMAKE_DL_LIBS}>")
  set(MORVANE_THIRD_PARTY_${name}_ARCHIVED TRUE PARENT_SCOPE)
endfunction()

# ICU's common library with its data (property tables, case mapping).
morvane_third_party(icu SHARED ICU::uc ARCHIVES libicuuc.a libicudata.a)
morvane_third_party(re2 SHARED PkgConfig::MORVANE_RE2 ARCHIVES libre2.a)
morvane_third_party(yaml_cpp SHARED PkgConfig::MORVANE_YAML_CPP ARCHIVES libyaml-cpp.a)
morvane_third_party(gumbo SHARED PkgConfig::MORVANE_GUMBO ARCHIVES libgumbo.a)
morvane_third_party(qrcodegen SHARED PkgConfig::MORVANE_QRCODEGEN ARCHIVES libqrcodegencpp.a)
morvane_third_party(sqlite SHARED SQLite::SQLite3 ARCHIVES libsqlite3.a)

# fmt has no archive on Debian: a program that links the archives compiles fmt's own implementation from its
# installed header instead of loading libfmt, which would bring libstdc++'s shared library back with it.
add_library(morvane_fmt_compiled STATIC "${CMAKE_CURRENT_LIST_DIR}/fmt_compiled.cpp")
target_include_directories(morvane_fmt_compiled PRIVATE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
add_library(morvane_third_party_fmt INTERFACE)
target_link_libraries(morvane_third_party_fmt INTERFACE "$<IF:$<BOOL:$<TARGET_PROPERTY:MORVANE_STATIC_THIRD_PARTY>>,morvane_fmt_compiled,fmt::fmt>")

# With every C++ library in the program from an archive, the C++ runtime can be too (-static-libstdc++
# -static-libgcc): the loader then maps and relocates only the C library, where libstdc++'s shared library alone
# asked it for about 3,000 symbol lookups at each start. One shared C++ library left in the program would bring a
# second copy of the runtime with it, so any missing archive keeps the shared runtime; so does a sanitizer build,
# whose runtime must see every allocation.
set(MORVANE_STATIC_CXX_RUNTIME TRUE)
foreach(name IN ITEMS icu re2 yaml_cpp qrcodegen)
  if(NOT MORVANE_THIRD_PARTY_${name}_ARCHIVED)
    set(MORVANE_STATIC_CXX_RUNTIME FALSE)
  endif()
endforeach()
if(CMAKE_CXX_FLAGS MATCHES "sanitize" OR CMAKE_EXE_LINKER_FLAGS MATCHES "sanitize")
  set(MORVANE_STATIC_CXX_RUNTIME FALSE)
endif()
