#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::test_support {

struct ProgramResult {
  // -1 when the program could not be started or did not exit normally.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH) without a shell, feeding `input` on standard input, and waits for it.
ProgramResult run_program(const std::vector<std::string>& argv, std::string_view input = {});

} // namespace morvane::test_support
