#pragma once
// What the libFuzzer targets share: the inputs they write as files, and the
// seed corpus that QV_FUZZ_SEEDS=DIR asks for.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

#include "qv-core/bytes.h"

namespace qv::fuzz {

namespace fs = std::filesystem;

inline void write_bytes(const fs::path& p, qv::ByteSpan b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline qv::Bytes text_bytes(std::string_view s) { return qv::Bytes(s.begin(), s.end()); }

// A file's whole contents, empty when it cannot be read.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A path of this process's own under the temporary folder.
inline fs::path scratch_path(const std::string& what) {
  return fs::temp_directory_path() / ("qv-" + what + "-fuzz-" + std::to_string(::getpid()));
}

// The seed folder when QV_FUZZ_SEEDS names one (created), else empty.
inline fs::path seed_dir() {
  const char* dir = std::getenv("QV_FUZZ_SEEDS");
  if (!dir) return {};
  fs::create_directories(dir);
  return dir;
}

}  // namespace qv::fuzz
