#pragma once
// Builds and runs small C programs against the generated headers with the host C compilers,
// in the strict configuration the lifted code must pass and again under UBSan. Programs are
// cached in the build folder by a digest of their sources and flags, and the configurations
// compile in parallel, so a rerun costs nothing.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace qv::lift::testing {

struct CConfig {
  std::string name;      // "gcc", "clang-14-ubsan", ...
  std::string compiler;  // command
  std::string flags;
};

inline const std::vector<CConfig>& c_configs() {
  static const std::vector<CConfig> configs = [] {
    const std::string strict = "-std=c99 -pedantic -Wall -Werror -ffp-contract=off -O2";
    const std::string ubsan = strict + " -fsanitize=undefined -fno-sanitize-recover";
    return std::vector<CConfig>{{"gcc", "gcc", strict},
                                {"gcc-ubsan", "gcc", ubsan},
                                {"clang-14", "clang-14", strict},
                                {"clang-14-ubsan", "clang-14", ubsan}};
  }();
  return configs;
}

inline bool c_compilers_available() {
  return std::system("gcc --version > /dev/null 2>&1") == 0 &&
         std::system("clang-14 --version > /dev/null 2>&1") == 0;
}

struct CRun {
  std::string config;
  bool built = false;
  std::string compile_log;  // compiler output when the build failed
  int status = -1;          // exit status of the program
  std::string output;       // its standard output and error
};

inline uint64_t fnv1a(uint64_t h, const std::string& text) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string run_capture(const std::string& command, int& status) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    status = -1;
    return "cannot start " + command;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int raw = pclose(pipe);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// Writes `files` (name -> text) into a folder of its own under the build folder, compiles
// `main_file` (which includes the others) in every configuration and runs each program.
inline std::vector<CRun> build_and_run_c(const std::string& label, const std::map<std::string, std::string>& files,
                                         const std::string& main_file) {
  uint64_t key = 0xcbf29ce484222325ULL;
  for (const auto& [name, text] : files) key = fnv1a(fnv1a(key, name), text);
  const std::filesystem::path dir =
      std::filesystem::path(QV_BINARY_DIR) / "qv-lift-c" / fmt::format("{}-{:016x}", label, key);
  std::filesystem::create_directories(dir);
  for (const auto& [name, text] : files) {
    if (!std::filesystem::exists(dir / name) || read_text(dir / name) != text) write_text(dir / name, text);
  }
  std::vector<std::future<CRun>> jobs;
  for (const auto& config : c_configs()) {
    jobs.push_back(std::async(std::launch::async, [dir, config, main_file] {
      CRun run;
      run.config = config.name;
      const auto exe = dir / (config.name + ".exe");
      if (!std::filesystem::exists(exe)) {
        int status = 0;
        const auto tmp = dir / (config.name + ".exe.tmp");
        run.compile_log = run_capture(fmt::format("cd '{}' && {} {} -I. '{}' -o '{}' -lm", dir.string(), config.compiler,
                                                  config.flags, main_file, tmp.string()),
                                      status);
        if (status != 0) return run;
        std::filesystem::rename(tmp, exe);
      }
      run.built = true;
      // A program that never ends fails its test (status 124) instead of hanging the suite.
      run.output = run_capture(fmt::format("timeout 120 '{}'", exe.string()), run.status);
      return run;
    }));
  }
  std::vector<CRun> runs;
  for (auto& job : jobs) runs.push_back(job.get());
  return runs;
}

}  // namespace qv::lift::testing
