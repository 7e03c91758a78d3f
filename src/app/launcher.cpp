#include <cerrno>
#include <cstddef>

#include <linux/limits.h>
#include <sys/syscall.h>

#if !MORVANE_FREESTANDING_LAUNCHER
#include <unistd.h>
#endif

// `morvane`: the command a user types. `morvane` opens the desktop window; `morvane --headless` runs without a
// display, taking command calls as JSON lines on standard input and answering on standard output; `morvane
// --describe-commands <file>` writes the interface's command argument types. It only chooses the program and
// becomes it: morvane-window (GTK and WebKit) or morvane-core (neither). Either program loads dozens of
// libraries before its first line runs, so this one loads none, and the window's start does not pay for the core's
// libraries, nor the headless start for the window's.
//
// On x86-64 it does not even start the C library: the C library's own start (its processor detection asks the CPU
// dozens of questions, each a trip to the hypervisor on a virtual machine) cost the headless start 1.5 ms, twice over
// with the program it becomes. It then needs only four system calls, made here; a sanitizer build, which cannot do
// without the C library, and other processors use the C library's wrappers for the same calls.

namespace {

#if MORVANE_FREESTANDING_LAUNCHER

long system_call(long number, long first = 0, long second = 0, long third = 0) {
  long result = 0;
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(first), "S"(second), "d"(third) : "rcx", "r11", "memory");
  return result;
}

// The length read, or minus the error number.
long read_link(const char* path, char* into, std::size_t size) {
  return system_call(SYS_readlink, reinterpret_cast<long>(path), reinterpret_cast<long>(into), static_cast<long>(size));
}

// Returns only when the program could not be started, with the error number.
int execute(const char* path, char* const* arguments, char* const* environment) {
  return static_cast<int>(-system_call(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(arguments),
                                       reinterpret_cast<long>(environment)));
}

void write_error(const char* text, std::size_t size) {
  (void)system_call(SYS_write, 2, reinterpret_cast<long>(text), static_cast<long>(size));
}

[[noreturn]] void leave(int status) {
  (void)system_call(SYS_exit_group, status);
  __builtin_unreachable();
}

#else

long read_link(const char* path, char* into, std::size_t size) {
  ssize_t length = ::readlink(path, into, size);
  return length < 0 ? -errno : length;
}

int execute(const char* path, char* const* arguments, char* const* environment) {
  ::execve(path, arguments, environment);
  return errno;
}

void write_error(const char* text, std::size_t size) {
  (void)!::write(2, text, size);
}

[[noreturn]] void leave(int status) {
  ::_exit(status);
}

#endif

std::size_t length_of(const char* text) {
  std::size_t length = 0;
  while (text[length] != '\0')
    ++length;
  return length;
}

bool same(const char* text, const char* other) {
  std::size_t i = 0;
  for (; text[i] != '\0' && text[i] == other[i]; ++i) {
  }
  return text[i] == other[i];
}

// The value of `name` when `entry` is "name=value", else null.
const char* value_of(const char* entry, const char* name) {
  std::size_t i = 0;
  for (; name[i] != '\0'; ++i) {
    if (entry[i] != name[i])
      return nullptr;
  }
  return entry[i] == '=' ? entry + i + 1 : nullptr;
}

// The C library's texts for the failures an exec meets.
const char* describe(int error) {
  switch (error) {
  case ENOENT:
    return "No such file or directory";
  case EACCES:
    return "Permission denied";
  case ENOEXEC:
    return "Exec format error";
  case ENOMEM:
    return "Cannot allocate memory";
  case E2BIG:
    return "Argument list too long";
  case ENOTDIR:
    return "Not a directory";
  case ELOOP:
    return "Too many levels of symbolic links";
  case ENAMETOOLONG:
    return "File name too long";
  case ETXTBSY:
    return "Text file busy";
  case EPERM:
    return "Operation not permitted";
  case EIO:
    return "Input/output error";
  case EISDIR:
    return "Is a directory";
  case ELIBBAD:
    return "Accessing a corrupted shared library";
  default:
    return nullptr;
  }
}

// Appends `text` to `line` (of `capacity` bytes, `used` of them taken) as far as it fits.
void append(char* line, std::size_t capacity, std::size_t& used, const char* text) {
  for (std::size_t i = 0; text[i] != '\0' && used < capacity; ++i)
    line[used++] = text[i];
}

[[noreturn]] void fail_to_start(const char* path, int error) {
  char line[PATH_MAX + 128];
  std::size_t used = 0;
  append(line, sizeof line, used, "morvane: cannot start ");
  append(line, sizeof line, used, path);
  append(line, sizeof line, used, ": ");
  if (const char* text = describe(error)) {
    append(line, sizeof line, used, text);
  } else {
    char digits[16];
    std::size_t count = 0;
    for (unsigned number = static_cast<unsigned>(error); count == 0 || number != 0; number /= 10)
      digits[count++] = static_cast<char>('0' + number % 10);
    append(line, sizeof line, used, "Unknown error ");
    while (count > 0 && used < sizeof line)
      line[used++] = digits[--count];
  }
  append(line, sizeof line, used, "\n");
  write_error(line, used);
  leave(1);
}

[[noreturn]] void launch(int argc, char** argv, char** envp) {
  bool core = argc == 3 && same(argv[1], "--describe-commands");
  for (int i = 1; i < argc && !core; ++i)
    core = same(argv[i], "--headless");
  const char* name = core ? "morvane-core" : "morvane-window";

  // Beside this program's own file, wherever it was started from.
  char path[PATH_MAX];
  long length = read_link("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    length = static_cast<long>(length_of(argv[0]));
    if (length >= static_cast<long>(sizeof path))
      length = 0;
    for (long i = 0; i < length; ++i)
      path[i] = argv[0][i];
  }
  while (length > 0 && path[length - 1] != '/')
    --length;
  std::size_t used = static_cast<std::size_t>(length);
  append(path, sizeof path - 1, used, name);
  path[used] = '\0';

  // The allocator takes the pages of a large block (a whole chat's answer runs to tens of megabytes) in 4 KB page
  // faults; asked for huge pages it takes them 2 MB at a time. Tunables are read only as a program starts, so they
  // are set here, and only when the user has none of their own; the program removes them again (with the mark)
  // before it starts anything, so its child processes get the user's environment.
  static char kTunables[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
  static char kMark[] = "MORVANE_LAUNCHER_TUNABLES=1";
  std::size_t entries = 0;
  bool tunables = false;
  for (; envp[entries] != nullptr; ++entries)
    tunables = tunables || value_of(envp[entries], "GLIBC_TUNABLES") != nullptr;
  char** environment = envp;
  if (!tunables) {
    environment = static_cast<char**>(__builtin_alloca((entries + 3) * sizeof(char*)));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries; ++i) {
      if (value_of(envp[i], "MORVANE_LAUNCHER_TUNABLES") == nullptr)
        environment[kept++] = envp[i];
    }
    environment[kept++] = kTunables;
    environment[kept++] = kMark;
    environment[kept] = nullptr;
  }
  fail_to_start(path, execute(path, argv, environment));
}

} // namespace

#if MORVANE_FREESTANDING_LAUNCHER

// The kernel starts the program here, with the argument count, the arguments and the environment on the stack.
extern "C" [[noreturn]] void morvane_launch(long* stack) {
  int argc = static_cast<int>(stack[0]);
  char** argv = reinterpret_cast<char**>(stack + 1);
  launch(argc, argv, argv + argc + 1);
}

asm(R"(
    .text
    .globl _start
    .type _start, @function
_start:
    xor %ebp, %ebp
    mov %rsp, %rdi
    and $-16, %rsp
    call morvane_launch
    hlt
)");

#else

int main(int argc, char** argv, char** envp) {
  launch(argc, argv, envp);
}

#endif
