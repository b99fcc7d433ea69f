#pragma once
// Natively compiled guest functions for tests and benchmarks: a guest module's
// text is lifted with the pipeline's lifting options (its functions cut at
// every candidate start, plus every export discovery did not reach), emitted
// as one C shard with the generated headers, and compiled by gcc into a shared
// object. Builds are cached in the build folder by a digest of the C text and
// the compiler switches.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/loader/module_image.h"
#include "qv-lift/coverage.h"
#include "qv-lift/emit.h"
#include "qv-lift/runtime_header.h"
#include "qv-lift/scan.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot::testing {

inline constexpr const char* kNativeModuleName = "guest";
inline constexpr uint64_t kNativeFunctionLimit = 40000;  // the pipeline's largest

struct NativeBuildOptions {
  std::string optimize = "-O2";
  // A change the test makes to the emitted C before it is compiled (a fault to find).
  std::function<void(std::string&)> edit;
};

// The functions of the image's text as the lift pipeline would emit them.
inline std::vector<lift::ScannedFunction> lift_functions(const ModuleImage& image) {
  const ByteSpan text(image.text);
  const std::vector<lift::Segment> segments = {{image.rodata_base, ByteSpan(image.rodata)},
                                               {image.data_base, ByteSpan(image.data)}};
  const lift::LiftOptions options = lift::c_lift_options(kNativeModuleName, kNativeFunctionLimit, kModuleEntry);
  lift::LiftReport report = lift::coverage_report(text, segments, options);
  std::vector<lift::ScannedFunction> functions = std::move(report.functions);
  std::vector<uint64_t> entries;
  for (const auto& f : functions) entries.push_back(f.entry);
  std::ranges::sort(entries);
  for (const auto& e : image.link.exports) {
    if (e.address >= image.text.size() || std::ranges::binary_search(entries, e.address)) continue;
    if (auto f = lift::scan_module(text, segments, e.address, options.instruction_limit, entries))
      functions.push_back(std::move(*f));
  }
  return functions;
}

// Where the function of `entry` ends in `c`: the text after its "ret" comment, for an edit.
inline size_t after_return_of(const std::string& c, uint64_t entry) {
  const size_t start = c.find(fmt::format("int {}(Cpu *cpu)", lift::function_name(entry)));
  if (start == std::string::npos) return std::string::npos;
  const size_t ret = c.find("ret x30 */\n", start);
  return ret == std::string::npos ? ret : ret + std::string_view("ret x30 */\n").size();
}

// The shared object of the image's lifted functions; its tables are "guest_blocks" and "guest_block_count".
inline Result<fs::path> build_native_module(std::string_view label, const ModuleImage& image,
                                            const NativeBuildOptions& options = {}) {
  const auto functions = lift_functions(image);
  std::string c = QV_TRY(lift::emit_c_module(kNativeModuleName, functions));
  if (options.edit) options.edit(c);
  const std::string key = fmt::format("{}\n{}\n{}", options.optimize, lift::runtime_header_text(), c);
  const std::string digest = sha256_hex(ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size())).substr(0, 16);
  const fs::path root = fs::path(QV_BINARY_DIR) / "qv-boot-native";
  const fs::path dir = root / fmt::format("{}-{}", label, digest);
  const fs::path library = dir / "guest.so";
  std::error_code ec;
  if (fs::exists(library, ec)) return library;

  static std::atomic<unsigned> counter{0};
  const fs::path temp = root / fmt::format("{}-{}.{}.{}.tmp", label, digest, ::getpid(), counter++);
  fs::create_directories(temp, ec);
  if (ec) return fail("cannot create {}: {}", temp.string(), ec.message());
  auto built = [&]() -> Result<void> {
    QV_TRY(write_file_atomic(temp / "qv_aarch64.h", lift::runtime_header_text()));
    QV_TRY(write_file_atomic(temp / "qv_dispatch.h", lift::dispatch_header_text()));
    QV_TRY(write_file_atomic(temp / "guest_lift.c", c));
    QV_TRY(detail::run_tool({"gcc", "-std=c99", options.optimize, "-fPIC", "-shared", "-w", "-I", temp.string(),
                             (temp / "guest_lift.c").string(), "-o", (temp / "guest.so").string(), "-lm"}));
    return {};
  }();
  if (!built) {
    fs::remove_all(temp, ec);
    return fail(std::move(built.error()).context("building the native module {}", label));
  }
  fs::rename(temp, dir, ec);
  if (ec) fs::remove_all(temp, ec);  // another test placed the same build first
  return library;
}

}  // namespace qv::boot::testing
