// nn::fs through guest code and the real registry, beside the host doing the same work:
//  - 256 MiB read in 64 KiB ReadFile calls, from a romfs folder and from a stored file of a
//    .nup package, against a plain pread loop over the same bytes;
//  - a 10,000-entry folder read one entry per ReadDirectory, against one host listing with
//    a sort of the names.
// Each guest benchmark is one whole run (start-up and mount included) of a kit-built module.
//
//   fs_bench [--benchmark_filter=...]      (QV_FS_BENCH_DIR: where the fixtures go; default /tmp)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-boot/loader/module_image.h"
#include "qv-boot/run/run.h"
#include "qv-boot/run/stop.h"
#include "tests/support/guest/guest_module.h"
#include "tests/support/nup_writer.h"

namespace {

using namespace qv;
using namespace qv::boot;
namespace stdfs = std::filesystem;

// Runs small guest functions that read a file or list a folder through nn::fs, and times host code
// doing the same on the same fixtures. fixture() prepares everything once: a romfs folder, a
// package with the same contents, the compiled guest module and a registry with one extra
// function, host_result. guest_run() starts the module at a chosen export in every iteration. The
// guest hands its answer to host_result, which puts it in the host log, and guest_run() accepts
// the run only if the expected number is there. Any failure ends the program through die().
constexpr uint64_t kBigBytes = 256ull << 20;
// Must equal the guest's buffer[65536], which is written out in kSource. With full chunks, 256 MiB
// takes 4096 reads, and the guest makes one more that returns 0 bytes and ends its loop.
constexpr uint64_t kChunk = 64 << 10;
constexpr int kEntries = 10'000;

// The guest is plain C, so the asm labels bind its declarations to the mangled C++ names of the
// nn::fs functions. The three functions at the end are not static because guest_run() looks them
// up among the module's exports. A negative answer names the failed step: -1 for the mount, -2 for
// the open, -3 for a read.
constexpr std::string_view kSource = R"(
typedef unsigned long u64;
extern int mount_rom(const char*, void*, u64) __asm__("_ZN2nn2fs8MountRomEPKcPvm");
extern int open_file(u64*, const char*, int) __asm__("_ZN2nn2fs8OpenFileEPNS0_10FileHandleEPKci");
extern int read_file(u64*, u64, long, void*, u64) __asm__("_ZN2nn2fs8ReadFileEPmNS0_10FileHandleElPvm");
extern int close_file(u64) __asm__("_ZN2nn2fs9CloseFileENS0_10FileHandleE");
extern int open_dir(u64*, const char*, int) __asm__("_ZN2nn2fs13OpenDirectoryEPNS0_15DirectoryHandleEPKci");
extern int read_dir(long*, void*, u64, long) __asm__("_ZN2nn2fs13ReadDirectoryEPlPNS0_14DirectoryEntryENS0_15DirectoryHandleEl");
extern int close_dir(u64) __asm__("_ZN2nn2fs14CloseDirectoryENS0_15DirectoryHandleE");
extern void host_result(long);

static unsigned char buffer[65536];
static unsigned char entry[0x310];

/* The bytes read, or a negative step that failed. */
static long read_file_through(void) {
  u64 file = 0, got = 0;
  long offset = 0;
  if (mount_rom("rom", 0, 0)) return -1;
  if (open_file(&file, "rom:/big.bin", 1)) return -2;
  for (;;) {
    if (read_file(&got, file, offset, buffer, sizeof buffer)) return -3;
    if (got == 0) break;
    offset += (long)got;
  }
  close_file(file);
  return offset;
}

/* The entries listed, or a negative step that failed. */
static long list_folder(void) {
  u64 dir = 0;
  long count = 0, total = 0;
  if (mount_rom("rom", 0, 0)) return -1;
  if (open_dir(&dir, "rom:/many", 3)) return -2;
  do {
    if (read_dir(&count, entry, dir, 1)) return -3;
    total += count;
  } while (count);
  close_dir(dir);
  return total;
}

void nothing(void) { host_result(0); }
void read_all(void) { host_result(read_file_through()); }
void list_all(void) { host_result(list_folder()); }
)";

// [[noreturn]] lets callers use a result right after the check that calls this.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fs_bench: %s\n", why.c_str());
  std::exit(1);
}

// 7919 shares no factor with 10,000, so each i gets its own five-digit number and creation order
// differs from name order, which gives a sort real work. For i = 1 the name is entry-07919-1.dat,
// for i = 2 it is entry-05838-2.dat.
std::string entry_name(int i) { return fmt::format("entry-{:05}-{:x}.dat", (i * 7919) % kEntries, i); }

// A xorshift generator with a fixed start value, so each run produces the bytes that an earlier
// run left on disk. The state must not start at zero, or it would stay zero. Each step writes 8
// bytes, so kBigBytes must be a multiple of 8.
Bytes big_contents() {
  Bytes data(kBigBytes);
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data.data() + i, &x, 8);
  }
  return data;
}

void record_result(HleResult& r, lift::Interpreter& interp) {
  // x0 carries the first argument of the guest's call. It is logged as a signed number so that a
  // failed step reads as, say, "result -2"; guest_run() compares against this exact wording.
  qv::boot::host(interp).host_log.push_back(fmt::format("result {}", static_cast<int64_t>(interp.cpu.x[0])));
  r = HleResult::Ok{0};
}

struct Fixture {
  stdfs::path root;    // the romfs folder: big.bin and many/
  stdfs::path nup;     // the same two trees in a package, big.bin stored
  // Where the data of big.bin starts inside the package file, so that the host can pread the same
  // bytes without parsing the package.
  uint64_t nup_big_offset = 0;
  ModuleImage image;
  HleRegistry registry = build_registry();
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    const char* where = std::getenv("QV_FS_BENCH_DIR");
    const stdfs::path base = stdfs::path(where ? where : "/tmp") / "qv-fs-bench";
    f.root = base / "romfs";
    f.nup = base / "game.nup";
    std::error_code ec;
    // With an error code, file_size() returns the largest value instead of throwing, so a missing
    // big.bin simply counts as not ready. The package is saved last and the highest-numbered entry
    // is the last one written to the folder, so finding both shows that the earlier steps were
    // reached.
    const bool ready = stdfs::file_size(f.root / "big.bin", ec) == kBigBytes && stdfs::exists(f.nup) &&
                       stdfs::exists(f.root / "many" / entry_name(kEntries - 1));
    const Bytes big = big_contents();
    if (!ready) {
      // Clears the remains of an incomplete set. Only the qv-fs-bench folder goes, not the folder
      // QV_FS_BENCH_DIR names, but anything else kept in qv-fs-bench is lost.
      stdfs::remove_all(base);
      stdfs::create_directories(f.root / "many");
      std::ofstream(f.root / "big.bin", std::ios::binary)
          .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
      // Each small file holds its own number as text, 1 to 4 bytes; the package entries below must
      // hold the same.
      for (int i = 0; i < kEntries; ++i) std::ofstream(f.root / "many" / entry_name(i)) << i;
    }
    qv::test::NupEntryContents entry;
    // Has to be the first entry, because file_data.at(0) below is taken as its offset.
    entry.romfs.push_back({"big.bin", big, false});
    for (int i = 0; i < kEntries; ++i) {
      const std::string text = std::to_string(i);
      entry.romfs.push_back({"many/" + entry_name(i), Bytes(text.begin(), text.end()), false});
    }
    // The package is laid out in memory even when the file on disk is kept, because the offset of
    // big.bin comes from this image. That relies on the same input giving the same layout as in
    // the run that saved the file.
    const auto image = qv::test::write_nup({entry});
    f.nup_big_offset = image.file_data.at(0);
    if (!ready) image.save(f.nup);

    auto module = testing::build_guest_module("fs-bench", kSource);
    if (!module) die(module.error().text());
    auto loaded = load_module_dir(module->dir);
    if (!loaded) die(loaded.error().text());
    f.image = std::move(*loaded);
    // Has to be in the registry before the first run, since the guest calls host_result for every
    // answer.
    registry_add(f.registry, "host_result", record_result, "keeps the guest's answer in the host log");
    return f;
  }();
  return f;
}

void guest_run(benchmark::State& state, const std::string& entry, const stdfs::path& romfs, int64_t expected) {
  Fixture& f = fixture();
  // Finds the function's address by its exported name; a name missing from kSource ends the
  // program here, before any timing.
  const auto e = std::ranges::find(f.image.link.exports, entry, &ExportSymbol::name);
  if (e == f.image.link.exports.end()) die(entry);
  RunOptions options;
  options.first_entry_name = entry;
  options.first_entry = e->address;
  // The largest possible budget, so that the long read is not cut short by a step count.
  options.step_budget = UINT64_MAX;
  options.heap_bytes = 0x100000;
  options.romfs_path = romfs;
  for (auto _ : state) {
    auto report = run_module(f.image, options, f.registry);
    // Only a return from the entry function counts as a finished run; for any other stop the
    // reason is printed.
    if (!report || !std::holds_alternative<stops::EntryReturned>(report->stop))
      die(report ? stop_reason_text(report->stop) : report.error().text());
    const std::string want = fmt::format("result {}", expected);
    // The whole log line must match, "result 268435456" for a full read. On a mismatch the log is
    // printed, where a negative step code shows how far the guest got.
    if (std::ranges::find(report->host_log, want) == report->host_log.end())
      die(fmt::format("{} did not report {}:\n{}", entry, want, fmt::join(report->host_log, "\n")));
  }
}

// Start-up and end of a run that does nothing: the part of every guest figure that is not fs.
void BM_GuestRunAlone(benchmark::State& state) { guest_run(state, "nothing", fixture().root, 0); }

void BM_GuestReadFolder(benchmark::State& state) {
  guest_run(state, "read_all", fixture().root, kBigBytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigBytes));
}

void BM_GuestReadNupStored(benchmark::State& state) {
  guest_run(state, "read_all", fixture().nup, kBigBytes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigBytes));
}

// 64 KiB preads over `bytes` bytes at `offset` of `path`.
void host_preads(benchmark::State& state, const stdfs::path& path, uint64_t offset) {
  std::vector<unsigned char> buffer(kChunk);
  for (auto _ : state) {
    // Opened inside the timed loop, since each guest run opens its file anew as well.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path.string());
    for (uint64_t done = 0; done < kBigBytes;) {
      // pread may return less than asked, so both the offset and the count move on by what
      // arrived. Zero means the file ended before kBigBytes and is treated as a failure.
      const ssize_t n = ::pread(fd, buffer.data(), kChunk, static_cast<off_t>(offset + done));
      if (n <= 0) die("short read of " + path.string());
      done += static_cast<uint64_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBigBytes));
}

void BM_HostPreadFolder(benchmark::State& state) { host_preads(state, fixture().root / "big.bin", 0); }
void BM_HostPreadNup(benchmark::State& state) { host_preads(state, fixture().nup, fixture().nup_big_offset); }

void BM_GuestListFolder(benchmark::State& state) {
  // The guest asks for one entry at a time, so 10,000 entries take 10,001 calls, the last of which
  // returns none and ends the loop.
  guest_run(state, "list_all", fixture().root, kEntries);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_GuestListNup(benchmark::State& state) {
  guest_run(state, "list_all", fixture().nup, kEntries);
  state.SetItemsProcessed(state.iterations() * kEntries);
}

void BM_HostListSorted(benchmark::State& state) {
  const stdfs::path many = fixture().root / "many";
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(many)) names.push_back(e.path().filename().string());
    // directory_iterator gives entries in no particular order.
    std::ranges::sort(names);
    if (names.size() != kEntries) die("host listing is short");
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same listing with each file's size, which a DirectoryEntry carries and a listing of names
// alone does not read.
void BM_HostListSortedWithSizes(benchmark::State& state) {
  const stdfs::path many = fixture().root / "many";
  for (auto _ : state) {
    std::vector<std::pair<std::string, uintmax_t>> names;
    for (const auto& e : stdfs::directory_iterator(many)) names.emplace_back(e.path().filename().string(), e.file_size());
    // Pairs compare by name first, and names in one folder are unique, so the sizes never decide
    // the order.
    std::ranges::sort(names);
    if (names.size() != kEntries) die("host listing is short");
    benchmark::DoNotOptimize(names.data());
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// Wall time is used throughout, so time spent waiting for the system counts for guest and host
// alike. No iteration count is fixed, so the library chooses one for each benchmark.
BENCHMARK(BM_GuestRunAlone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuestReadFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPreadFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuestReadNupStored)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPreadNup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuestListFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuestListNup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListSorted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListSortedWithSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
