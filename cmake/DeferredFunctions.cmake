# The forwarders of a library loaded on its first call (core/deferred_library.hpp), written at build time from a
# list of the functions the program calls. Included by the build, this file gives morvane_deferred_functions();
# run with `cmake -P` by the build step that function adds, it writes one list's forwarders.
#
# A list holds a line `library <constant>` (the file name's constant in core/deferred_library.hpp), one line
# `header <path>` for each header that declares the functions, and a line for each function: its name, then what it
# answers when the library cannot be loaded (a C++ expression; nothing for a function that returns nothing). Lines
# starting with # are comments. Each forwarder is defined with the types of the header's own declaration, so the
# list names no type: only the number of parameters is read from the preprocessed headers, and a wrong count would
# not compile (the definition would then conflict with the declaration of a C function).

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(MORVANE_DEFERRED_FUNCTIONS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

  # morvane_deferred_functions(<target> <list>): adds the forwarders written from <list> (relative to the folder) to
  # <target>, whose include folders must reach the list's headers.
  function(morvane_deferred_functions target list)
    get_filename_component(list_path "${list}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${list}" NAME_WE)
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
    set(includes "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
    add_custom_command(
      OUTPUT "${output}"
      COMMAND "${CMAKE_COMMAND}" "-DLIST=${list_path}" "-DOUTPUT=${output}" "-DCOMPILER=${CMAKE_CXX_COMPILER}"
              "-DINCLUDES=$<JOIN:${includes},|>" -P "${MORVANE_DEFERRED_FUNCTIONS_SCRIPT}"
      DEPENDS "${list_path}" "${MORVANE_DEFERRED_FUNCTIONS_SCRIPT}"
      COMMENT "Writing the forwarders of ${list}"
      VERBATIM)
    target_sources(${target} PRIVATE "${output}")
  endfunction()
  return()
endif()

cmake_minimum_required(VERSION 3.20) # the policies of script mode: `if` takes a quoted "(" as text

# The number of parameters of the function `name` as `text` (preprocessed headers) declares it; `-1` when variadic.
function(parameter_count text name out)
  string(REGEX MATCH "[^A-Za-z0-9_]${name}[ \t\r\n]*\\([^;{}]*;" declaration "${text}")
  if(NOT declaration)
    message(FATAL_ERROR "${LIST}: the headers declare no function ${name}")
  endif()
  string(FIND "${declaration}" "(" at)
  string(LENGTH "${declaration}" length)
  set(depth 0)
  set(commas 0)
  set(parameters "")
  while(at LESS length)
    string(SUBSTRING "${declaration}" ${at} 1 char)
    if(char STREQUAL "(")
      math(EXPR depth "${depth} + 1")
    elseif(char STREQUAL ")")
      math(EXPR depth "${depth} - 1")
      if(depth EQUAL 0)
        break()
      endif()
    elseif(char STREQUAL "," AND depth EQUAL 1)
      math(EXPR commas "${commas} + 1")
    endif()
    if(depth GREATER 0 AND NOT (char STREQUAL "(" AND depth EQUAL 1))
      string(APPEND parameters "${char}")
    endif()
    math(EXPR at "${at} + 1")
  endwhile()
  string(STRIP "${parameters}" parameters)
  if(parameters MATCHES "\\.\\.\\.$")
    set(${out} -1 PARENT_SCOPE)
  elseif(parameters STREQUAL "" OR parameters STREQUAL "void")
    set(${out} 0 PARENT_SCOPE)
  else()
    math(EXPR count "${commas} + 1")
    set(${out} ${count} PARENT_SCOPE)
  endif()
endfunction()

file(STRINGS "${LIST}" lines)
set(library "")
set(headers "")
set(functions "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  elseif(line MATCHES "^library[ \t]+(.+)$")
    set(library "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^header[ \t]+(.+)$")
    list(APPEND headers "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)[ \t]*(.*)$")
    list(APPEND functions "${CMAKE_MATCH_1}")
    set(fallback_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
  else()
    message(FATAL_ERROR "${LIST}: cannot read the line `${line}`")
  endif()
endforeach()
if(library STREQUAL "" OR NOT headers)
  message(FATAL_ERROR "${LIST}: a list names its library and at least one header")
endif()

set(includes "")
foreach(header IN LISTS headers)
  string(APPEND includes "#include <${header}>\n")
endforeach()
set(probe "${OUTPUT}.headers.cpp")
file(WRITE "${probe}" "${includes}")
set(include_flags "")
string(REPLACE "|" ";" include_folders "${INCLUDES}")
foreach(folder IN LISTS include_folders)
  if(NOT folder STREQUAL "")
    list(APPEND include_flags "-I${folder}")
  endif()
endforeach()
execute_process(
  COMMAND "${COMPILER}" -E -P -x c++ -std=c++20 ${include_flags} "${probe}"
  OUTPUT_VARIABLE preprocessed
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${LIST}: the headers do not preprocess:\n${errors}")
endif()

file(RELATIVE_PATH shown_list "${CMAKE_CURRENT_LIST_DIR}/.." "${LIST}")
set(text "// Written at build time from ${shown_list} by cmake/DeferredFunctions.cmake.\n\n${includes}\n")
string(APPEND text "#include \"core/deferred_library.hpp\"\n\n")
string(APPEND text "using morvane::deferred::Argument;\nusing morvane::deferred::Result;\n")
string(APPEND text "using morvane::deferred::${library};\n\nextern \"C\" {\n")
foreach(function IN LISTS functions)
  parameter_count("${preprocessed}" ${function} count)
  if(count EQUAL -1)
    message(FATAL_ERROR "${LIST}: ${function} takes a variable number of arguments; write its forwarder by hand")
  endif()
  set(type "decltype(&::${function})")
  set(parameters "")
  set(arguments "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      if(index GREATER 0)
        string(APPEND parameters ", ")
        string(APPEND arguments ", ")
      endif()
      string(APPEND parameters "Argument<${type}, ${index}> a${index}")
      string(APPEND arguments "a${index}")
    endforeach()
  endif()
  string(APPEND text "\nResult<${type}> ${function}(${parameters}) {\n")
  string(APPEND text "  MORVANE_DEFERRED_FUNCTION(${library}, ${function});\n")
  if(fallback_${function} STREQUAL "")
    string(APPEND text "  if (real)\n    real(${arguments});\n}\n")
  else()
    string(APPEND text "  if (real)\n    return real(${arguments});\n  return ${fallback_${function}};\n}\n")
  endif()
endforeach()
string(APPEND text "\n} // extern \"C\"\n")
file(WRITE "${OUTPUT}" "${text}")
