// Decode throughput of the compressed package paths, each beside the command-line
// tool decoding the same data: NX and .nup read_file of a 256 MiB file stored
// as Zstandard (against `zstd -d` to /dev/null), and an NSO text segment of
// 64 MiB stored as one LZ4 block (against `lz4 -d` of the same data).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <benchmark/benchmark.h>

#include "bench/game_data.h"
#include "qv-format/nso.h"
#include "qv-format/nup.h"
#include "qv-format/nx.h"
#include "tests/support/nso_writer.h"
#include "tests/support/nup_writer.h"
#include "tests/support/nx_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::Bytes;

// Times the project's own decoders and the zstd and lz4 command-line tools on the same generated
// data. Each fixture function builds its file on first use and leaves it in a temp folder, where
// later runs find it. A benchmark fetches and opens its fixture before the timed loop, so building
// never counts. Rates on both sides count decoded bytes, not the smaller stored size, which makes
// them comparable.
constexpr size_t kZstdFileSize = 256u << 20;
// 64u << 20 is 67,108,864 bytes. The NSO and lz4 rates are computed from this constant, so it has
// to match the size the kept fixtures were built with.
constexpr size_t kLz4SegmentSize = 64u << 20;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "qv-format2-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Writes beside the target and then renames, so a run killed in mid-write leaves only a .tmp,
// which the exists() checks do not look at. The stream is a temporary and is closed at the end of
// its statement, before the rename.
void save(const fs::path& p, const Bytes& bytes) {
  fs::path tmp = p;
  tmp += ".tmp";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fs::rename(tmp, p);
}

Bytes load(const fs::path& p) { return *qv::read_file(p); }

// The generator starts from a fixed seed, so equal sizes give equal bytes: a package and the
// tool's frame hold the same data even when different runs built them.
Bytes content(size_t n) { return qv::bench::game_like_content(n); }

// Builds a file once per machine (kept between runs).
const fs::path& cached(const std::string& name, const std::function<Bytes()>& make, fs::path& slot) {
  // An empty slot means the first call in this process. The file is then looked up by name alone,
  // so after a change to a size or to the content the kept file must be deleted before a new one
  // is built.
  if (slot.empty()) {
    slot = work_dir() / name;
    if (!fs::exists(slot)) save(slot, make());
  }
  return slot;
}

const fs::path& nx_archive() {
  static fs::path p;
  return cached("big.nx", [] {
    qv::test::NxArchiveContents contents;
    qv::test::NxApplicationContents app;
    // The only file in the archive, hence index 0 in the benchmark's read_file call.
    app.snapshots.push_back({1, 1, "", false, {{"romfs/big.bin", content(kZstdFileSize), qv::test::NxCodec::Zstd}}});
    contents.applications.push_back(app);
    return qv::test::write_nx(contents).bytes;
  }, p);
}

const fs::path& nup_container() {
  static fs::path p;
  return cached("big.nup", [] {
    qv::test::NupEntryContents e;
    e.romfs = {{"big.bin", content(kZstdFileSize), true}};
    return qv::test::write_nup({e}).bytes;
  }, p);
}

// The same data as one frame, for the zstd tool.
const fs::path& zstd_frame_file() {
  static fs::path p;
  return cached("big.bin.zst", [] { return qv::test::zstd_compress(content(kZstdFileSize)); }, p);
}

const fs::path& nso_module() {
  static fs::path p;
  return cached("big.nso", [] {
    qv::test::NsoContents contents;
    contents.module_name = "main";
    contents.text = {content(kLz4SegmentSize), true, 0};
    return qv::test::write_nso(contents);
  }, p);
}

// The same segment data in the lz4 tool's own frame format.
const fs::path& lz4_frame_file() {
  static fs::path p;
  if (p.empty()) {
    p = work_dir() / "segment.bin.lz4";
    if (!fs::exists(p)) {
      const fs::path raw = work_dir() / "segment.bin";
      save(raw, content(kLz4SegmentSize));
      const std::string cmd = "lz4 -q -f '" + raw.string() + "' '" + p.string() + "'";
      // A failed command, for example with lz4 not installed, leaves the path empty. The benchmark
      // then skips itself, and a later call would try again.
      if (std::system(cmd.c_str()) != 0) p.clear();
      fs::remove(raw);
    }
  }
  return p;
}

// DoNotOptimize keeps the otherwise unused read, whose purpose is to bring the file into the page
// cache before timing.
void warm(const fs::path& p) { benchmark::DoNotOptimize(load(p)); }

void BM_NxReadFile(benchmark::State& state) {
  const fs::path& path = nx_archive();
  warm(path);
  auto nx = qv::format::NxArchive::open(path);
  if (!nx) return state.SkipWithError(nx.error().text().c_str());
  for (auto _ : state) {
    auto bytes = nx->read_file(0);
    // SkipWithError does not end a range-for loop by itself, so the return is needed.
    if (!bytes) return state.SkipWithError(bytes.error().text().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kZstdFileSize));
}
BENCHMARK(BM_NxReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NupReadFile(benchmark::State& state) {
  const fs::path& path = nup_container();
  warm(path);
  auto nup = qv::format::NupContainer::open(path);
  if (!nup) return state.SkipWithError(nup.error().text().c_str());
  for (auto _ : state) {
    auto bytes = nup->read_file(0);
    if (!bytes) return state.SkipWithError(bytes.error().text().c_str());
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kZstdFileSize));
}
BENCHMARK(BM_NupReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Every iteration starts a shell and the tool, and that start-up is part of the figure. The work
// happens in child processes, which this process's CPU time does not include, so benchmarks built
// on this need UseRealTime. `bytes` is the decoded size.
void run_tool(benchmark::State& state, const std::string& cmd, size_t bytes) {
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ZstdToolSameFrame(benchmark::State& state) {
  const fs::path& path = zstd_frame_file();
  warm(path);
  run_tool(state, "zstd -q -d -c '" + path.string() + "' > /dev/null", kZstdFileSize);
}
BENCHMARK(BM_ZstdToolSameFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_NsoLz4Segment(benchmark::State& state) {
  // The module is in memory before timing starts, so no file access is measured here, while the
  // lz4 tool still reads its input from the page cache.
  const Bytes file = load(nso_module());
  auto nso = qv::format::NsoFile::parse(file);
  if (!nso) return state.SkipWithError(nso.error().text().c_str());
  for (auto _ : state) {
    auto text = nso->segment(qv::format::NsoSegment::Text);
    if (!text) return state.SkipWithError(text.error().text().c_str());
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLz4SegmentSize));
}
BENCHMARK(BM_NsoLz4Segment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Repeated reads into one buffer: the decoder alone, no allocation or page faults.
void BM_NsoLz4SegmentInto(benchmark::State& state) {
  const Bytes file = load(nso_module());
  auto nso = qv::format::NsoFile::parse(file);
  if (!nso) return state.SkipWithError(nso.error().text().c_str());
  qv::LargeBytes text(nso->text().size);
  for (auto _ : state) {
    if (auto r = nso->segment_into(qv::format::NsoSegment::Text, text); !r)
      return state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLz4SegmentSize));
}
BENCHMARK(BM_NsoLz4SegmentInto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_Lz4ToolSameData(benchmark::State& state) {
  const fs::path& path = lz4_frame_file();
  if (path.empty()) return state.SkipWithError("lz4 tool not available");
  warm(path);
  run_tool(state, "lz4 -q -d -c '" + path.string() + "' > /dev/null", kLz4SegmentSize);
}
BENCHMARK(BM_Lz4ToolSameData)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
