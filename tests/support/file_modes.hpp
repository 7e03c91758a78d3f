#pragma once

// Root reads every file whatever its mode says; these hold it to the modes as any other user is held, so that a
// test can make a file that cannot be read. They take away only root's override of the modes, and change nothing for
// another user, whom the modes hold already.

namespace morvane::test_support {

// While it lives, the calling thread, and every thread it starts meanwhile, is held to files' modes.
class HeldToFileModes {
public:
  HeldToFileModes();
  ~HeldToFileModes();
  HeldToFileModes(const HeldToFileModes&) = delete;
  HeldToFileModes& operator=(const HeldToFileModes&) = delete;

private:
  unsigned effective_ = 0; // the thread's effective capabilities before (the first 32, which hold the override)
};

// Holds this process and every program it starts from now on to files' modes, for good. Makes only system calls,
// so a child may call it between fork and exec.
void hold_process_to_file_modes();

} // namespace morvane::test_support
