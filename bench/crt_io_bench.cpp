// The snprintf handler over a table of formats beside the host's snprintf on
// the same arguments, and the fread handler reading a 16 MiB file in 64 KiB
// pieces beside a plain host read loop. Handlers are called directly on one
// interpreter, so the figures are the handlers' own cost. Items are calls
// (snprintf) and bytes are bytes read (fread).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qv-boot/crt/printf.h"
#include "qv-boot/crt/stdio_streams.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

namespace {

using namespace qv;
using namespace qv::boot;

// The handler the run's registry serves `name` with, looked up once outside the timed loops.
HleHandler served(std::string_view name) { return registry_lookup(build_registry(), name)->handler; }

constexpr uint64_t kMemory = 0x400000;
constexpr uint64_t kFormat = 0x1000, kText = 0x2000, kOut = 0x3000, kPath = 0x4000, kMode = 0x4100, kRead = 0x100000;

struct Row {
  const char* format;
  long integer;
  double real;
};
// One integer, one string and one double each, in the order the format takes them.
constexpr Row kRows[] = {
    {"%d items in %s took %.3f ms", 1234, 16.125},
    {"%08x|%-12s|%12.4e", 0xbeef, -0.000123456},
    {"frame %5ld: %s at %g fps", 98765, 59.94},
    {"%+.6d %10s %f", -42, 3.14159265358979},
    {"%lu/%s/%.17g", 4000000000ul, 0.1},
    {"[%-6d][%.5s][%#.3g]", 7, 1e21},
};
constexpr const char* kString = "texture_atlas_02";

lift::Interpreter& machine() {
  static lift::Interpreter interp = [] {
    auto made = lift::Interpreter::create(kMemory);
    if (!made) std::abort();
    qv::boot::own_host(*made);
    made->machine.arena.reserve(0x300000, kMemory);
    std::memcpy(made->machine.memory.data() + kText, kString, std::strlen(kString) + 1);
    return std::move(*made);
  }();
  return interp;
}

void BM_SnprintfHandler(benchmark::State& state) {
  auto& interp = machine();
  const HleHandler snprintf = served("snprintf");
  size_t i = 0;
  for (auto _ : state) {
    const Row& row = kRows[i++ % std::size(kRows)];
    std::memcpy(interp.machine.memory.data() + kFormat, row.format, std::strlen(row.format) + 1);
    interp.cpu.x[0] = kOut;
    interp.cpu.x[1] = 256;
    interp.cpu.x[2] = kFormat;
    interp.cpu.x[3] = static_cast<uint64_t>(row.integer);
    interp.cpu.x[4] = kText;
    interp.cpu.v[0] = {std::bit_cast<uint64_t>(row.real), 0};
    HleResult result;
    snprintf(result, interp);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfHandler);

void BM_SnprintfHost(benchmark::State& state) {
  char out[256], format[64];
  size_t i = 0;
  for (auto _ : state) {
    const Row& row = kRows[i++ % std::size(kRows)];
    // The handler reads its format from guest memory; the host copies it too.
    std::memcpy(format, row.format, std::strlen(row.format) + 1);
    benchmark::DoNotOptimize(format);
    benchmark::DoNotOptimize(std::snprintf(out, sizeof out, format, row.integer, kString, row.real));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfHost);

constexpr uint64_t kFileBytes = 16u << 20, kPiece = 64u << 10;

const std::filesystem::path& data_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("crt_io_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::vector<char> bytes(kFileBytes);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
    std::ofstream(d / "big.bin", std::ios::binary).write(bytes.data(), bytes.size());
    std::atexit([] { std::filesystem::remove_all(data_dir()); });
    return d;
  }();
  return dir;
}

HleResult call(HleHandler handler, lift::Interpreter& interp) {
  HleResult result;
  handler(result, interp);
  return result;
}

void BM_FreadHandler64K(benchmark::State& state) {
  auto& interp = machine();
  qv::boot::host(interp).fs_mounts["rom"] = {data_dir(), false};
  std::memcpy(interp.machine.memory.data() + kPath, "rom:/big.bin", 13);
  std::memcpy(interp.machine.memory.data() + kMode, "rb", 3);
  interp.cpu.x[0] = kPath;
  interp.cpu.x[1] = kMode;
  const uint64_t stream = call(served("fopen"), interp).as<HleResult::Ok>().value;
  const HleHandler fread = served("fread"), fseek = served("fseek");
  uint64_t bytes = 0;
  for (auto _ : state) {
    interp.cpu.x[0] = kRead;
    interp.cpu.x[1] = 1;
    interp.cpu.x[2] = kPiece;
    interp.cpu.x[3] = stream;
    uint64_t got = call(fread, interp).as<HleResult::Ok>().value;
    if (got == 0) {  // rewind and read again
      interp.cpu.x[0] = stream;
      interp.cpu.x[1] = 0;
      interp.cpu.x[2] = 0;
      call(fseek, interp);
    }
    bytes += got;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FreadHandler64K);

void BM_HostRead64K(benchmark::State& state) {
  const int fd = ::open((data_dir() / "big.bin").c_str(), O_RDONLY);
  std::vector<char> buffer(kPiece);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) ::lseek(fd, 0, SEEK_SET);
    else bytes += static_cast<uint64_t>(got);
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HostRead64K);

}  // namespace

BENCHMARK_MAIN();
