#pragma once
// Standard output of a shell command line, for tests that compare with a
// host tool (sha256sum, diff, python3, xdotool). Empty when it cannot start.

#include <cstdio>
#include <string>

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
