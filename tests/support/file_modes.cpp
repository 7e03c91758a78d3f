#include "support/file_modes.hpp"

#include <stdexcept>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace morvane::test_support {

namespace {

// The capabilities by which root reads, writes and searches past a file's mode.
constexpr unsigned kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// The calling thread's capability sets.
struct Capabilities {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};

  bool get() { return ::syscall(SYS_capget, &header, data) == 0; }
  bool set() { return ::syscall(SYS_capset, &header, data) == 0; }
};

} // namespace

HeldToFileModes::HeldToFileModes() {
  Capabilities capabilities;
  if (!capabilities.get())
    throw std::runtime_error("the thread's capabilities could not be read");
  effective_ = capabilities.data[0].effective;
  for (const unsigned capability : kOverrides)
    capabilities.data[0].effective &= ~(1U << capability);
  if (!capabilities.set())
    throw std::runtime_error("the thread's capabilities could not be changed");
}

HeldToFileModes::~HeldToFileModes() {
  Capabilities capabilities;
  if (!capabilities.get())
    return;
  capabilities.data[0].effective = effective_;
  (void)capabilities.set();
}

void hold_process_to_file_modes() {
  // Without the right to change the bounding set (a user other than root) there is no override to take away.
  for (const unsigned capability : kOverrides)
    (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
}

} // namespace morvane::test_support
