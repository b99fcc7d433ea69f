#pragma once
// A stand-in for Python's `rude` package: its decompress reads the LZ4 blocks
// that test modules store under the RUDE flag (write_nso with rude and lz4).

#include <filesystem>
#include <string_view>

#include "qv-platform/process.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

inline constexpr std::string_view kStandInRude = R"(def decompress(data):
    out = bytearray()
    i = 0
    while i < len(data):
        token = data[i]; i += 1
        n = token >> 4
        if n == 15:
            while True:
                b = data[i]; i += 1; n += b
                if b != 255: break
        out += data[i:i + n]; i += n
        if i >= len(data): break
        offset = data[i] | (data[i + 1] << 8); i += 2
        m = token & 15
        if m == 15:
            while True:
                b = data[i]; i += 1; m += b
                if b != 255: break
        m += 4
        for _ in range(m): out.append(out[-offset])
    return bytes(out)
)";

// The stand-in installed as `rude` in the site-packages of the environment
// whose interpreter is `python`; false when that folder cannot be asked for.
inline bool install_stand_in_rude(const std::filesystem::path& python) {
  auto run = qv::platform::run(
      {.argv = {python.string(), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"}});
  if (!run || !run->status.success() || run->lines.empty()) return false;
  write_file(std::filesystem::path(run->lines[0].text) / "rude" / "__init__.py", kStandInRude);
  return true;
}

}  // namespace qv::test
