#pragma once
// Standard output of a shell command line, for tests that compare with a
// host tool (sha256sum, diff, python3, xdotool). Empty when it cannot start.

#include <cstdio>
#include <string>

// Tests whose oracles are POSIX programs (python3, sha256sum, touch) or that
// read POSIX path bytes skip where those are missing: the Windows build under wine.
#ifdef _WIN32
#define QV_NEEDS_POSIX_TOOLS() GTEST_SKIP() << "needs python3 and the POSIX tools"
#else
#define QV_NEEDS_POSIX_TOOLS() static_cast<void>(0)
#endif

namespace qv::test {

inline std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace qv::test
