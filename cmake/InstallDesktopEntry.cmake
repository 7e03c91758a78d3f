# Run by `cmake --install`: writes the menu entry with the launcher's full path in this installation's prefix and
# installs it. MORVANE_DESKTOP_TEMPLATE and MORVANE_DESKTOP_WRITTEN are set by the install rule before it.
#
# Exec takes a quoted argument in which ", `, $ and \ are escaped with a backslash, % is doubled (it starts a field
# code), and the entry's string rules then double every backslash: a prefix with a space or a dollar still starts the
# program it names.
set(launcher "${CMAKE_INSTALL_PREFIX}/bin/morvane")
string(REPLACE "\\" "\\\\\\\\" launcher "${launcher}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\\\${special}" launcher "${launcher}")
endforeach()
string(REPLACE "%" "%%" launcher "${launcher}")
set(MORVANE_LAUNCHER "\"${launcher}\"")
configure_file("${MORVANE_DESKTOP_TEMPLATE}" "${MORVANE_DESKTOP_WRITTEN}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${MORVANE_DESKTOP_WRITTEN}")
