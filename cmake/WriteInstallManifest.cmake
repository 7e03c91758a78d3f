# Run by `cmake --install` after every other install rule: writes lib/morvane/install-manifest.txt, the files this
# installation put in its prefix, one a line relative to the prefix and itself last. scripts/uninstall removes exactly
# these, so it needs neither the build folder nor the source folder.
set(manifest "lib/morvane/install-manifest.txt")
set(lines "")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH relative "${CMAKE_INSTALL_PREFIX}" "${installed}")
  if(relative MATCHES "^\\.\\./" OR IS_ABSOLUTE "${relative}")
    message(FATAL_ERROR "${installed} lies outside the prefix ${CMAKE_INSTALL_PREFIX}")
  endif()
  string(APPEND lines "${relative}\n")
endforeach()
string(APPEND lines "${manifest}\n")
file(WRITE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${manifest}" "${lines}")
message(STATUS "Written: $ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${manifest}")
