# Third-party C++ libraries that a program may take from their static archives instead of their shared libraries.
#
# Each shared C++ library costs the start of a program more than its code: the loader maps it, looks up its symbols
# (in libstdc++ and in each other) and runs its initialisers, before `main`. The headless program (morvane-core)
# sets MORVANE_STATIC_THIRD_PARTY on itself and links the archives: its start to the first answer is mostly that
# loading (see docs/architecture.md, "Start-up and memory"). Every other program (the window program, whose WebKit
# loads the shared ICU anyway and must not meet a second copy of it in the program, the tests, the benchmarks) links
# the shared libraries. A library whose archive is missing is linked shared everywhere.
#
# morvane_third_party(<name> SHARED <target> ARCHIVES <file names...>) defines morvane_third_party_<name>, which
# the folders link in place of <target>.

find_package(PkgConfig REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(MORVANE_RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(MORVANE_YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(MORVANE_GUMBO REQUIRED IMPORTED_TARGET gumbo)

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
endfunction()

# ICU's common library with its data (property tables, case mapping).
morvane_third_party(icu SHARED ICU::uc ARCHIVES libicuuc.a libicudata.a)
morvane_third_party(re2 SHARED PkgConfig::MORVANE_RE2 ARCHIVES libre2.a)
morvane_third_party(yaml_cpp SHARED PkgConfig::MORVANE_YAML_CPP ARCHIVES libyaml-cpp.a)
morvane_third_party(gumbo SHARED PkgConfig::MORVANE_GUMBO ARCHIVES libgumbo.a)
