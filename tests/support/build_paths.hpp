#pragma once

// Paths of this build and source folder for the programs given them by `morvane_build_paths` in their
// CMakeLists.txt; a program that uses one it was not given fails to link. They are defined in a small source the
// build writes, not on the compiler's command line, so that every other compile is the same in every clone.
namespace morvane::test_support {

extern const char* const kTestFixtures;  // tests/fixtures
extern const char* const kMorvaneBinary; // the program the tests start
extern const char* const kLoggingChild;
extern const char* const kRestartChild;
extern const char* const kShellGtkArtifacts; // where the window tests leave their screenshots
extern const char* const kAppGtkArtifacts;
extern const char* const kCatalogDump;
extern const char* const kCatalogCheckScript;
extern const char* const kCatalogFolder;
extern const char* const kNotesServer;  // tests/mcp/notes_server.cpp built: an MCP server declaring readOnlyHint
extern const char* const kDesktopEntry; // data/com.calderwyn.morvane.desktop.in, the installed menu entry's template

} // namespace morvane::test_support
