// A whole program that installs the crash hook and then fails in the way its
// one argument names; crash_driver.py runs it once per way (on Windows a test
// runs its access violation). A terminate handler set before the hook stands
// for whatever the program had before: the hook must still hand over to it.

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tarnwick/diagnostics/crash.h"
#include "tarnwick/tasks/activity.h"

namespace {

void previous_hook() {
  std::fputs("the previous hook ran\n", stderr);
  std::fflush(stderr);
  std::abort();
}

volatile int g_zero = 0;

}  // namespace

#ifdef __SANITIZE_ADDRESS__
// Its faults are the ones under test: each must end it by its signal, not by
// the address sanitizer's report and exit code.
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0"; }
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view kind = argv[1];
#ifdef _WIN32
  // No error box or debugger for the failure: the report and the exit are what is looked at.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
#endif
  std::set_terminate(previous_hook);
  tarnwick::install_panic_hook();
  tarnwick::note_recent_activity("Launcher started");
  tarnwick::note_recent_activity(std::string("Failing by ") + argv[1]);
  if (kind == "thread-exception") std::thread([] { throw std::runtime_error("boom on a worker"); }).join();
  if (kind == "terminate") std::terminate();
  if (kind == "null-write") *static_cast<volatile int*>(nullptr) = 1;
  if (kind == "abort") std::abort();
  if (kind == "divide-by-zero") return 7 / g_zero;
  if (kind == "trap") __builtin_trap();
  return 3;
}
