// The shader archives copied out of a package against the package reader
// reading the same archives alone (the copy should cost at most 1.2 times
// the read), and the tally of a 200,000-block corpus (under 300 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "qv-format/nup.h"
#include "tarnwick/engine/shader_archives.h"
#include "tarnwick/engine/translator.h"
#include "tests/support/byte_noise.h"
#include "tests/support/nup_writer.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kArchives = 2000;
constexpr size_t kArchiveBytes = (size_t{1} << 30) / kArchives;  // 1 GiB in all

// A .nup whose RomFS holds the archives, stored as the game keeps them, and
// a few other files the copy passes over. Made once for the program.
struct Package {
  qv::test::TempDir dir;
  fs::path nup = dir / "game.nup";
  fs::path engine = dir / "engine";
  Package() {
    qv::test::NupEntryContents base;
    const qv::Bytes noise = qv::test::byte_noise(kArchiveBytes, 7, 60);
    for (int i = 0; i < kArchives; ++i) {
      qv::Bytes data = noise;
      data[0] = static_cast<uint8_t>(i);
      data[1] = static_cast<uint8_t>(i >> 8);
      base.romfs.push_back({fmt::format("Shader/{:02}/prog{:04}.bfsha", i % 16, i), std::move(data), false});
    }
    for (int i = 0; i < 50; ++i) base.romfs.push_back({fmt::format("Data/{}.txt", i), qv::test::bytes_of("text"), false});
    qv::test::write_nup({base}).save(nup);
  }
};

Package& package() {
  static Package p;
  return p;
}

void BM_ReadArchivesAlone(benchmark::State& state) {
  Package& p = package();
  for (auto _ : state) {
    auto nup = qv::format::NupContainer::open(p.nup);
    auto listed = nup->list_files(nup->entries().front().romfs_root);
    uint64_t bytes = 0;
    for (const auto& f : *listed) {
      if (!tarnwick::is_shader_archive(f.path)) continue;
      auto read = nup->read_file_to(f.file_index, [&](qv::ByteSpan piece) -> qv::Result<void> {
        bytes += piece.size();
        return {};
      });
      if (!read) state.SkipWithError(read.error().text().c_str());
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kArchives * kArchiveBytes);
}
BENCHMARK(BM_ReadArchivesAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CopyShaderArchives(benchmark::State& state) {
  Package& p = package();
  for (auto _ : state) {
    // The first build's case: no earlier copy to delete.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(tarnwick::shader_archive_dir(p.engine), ec);
    state.ResumeTiming();
    auto copied = tarnwick::copy_shader_archives(p.engine, p.nup);
    if (!copied) state.SkipWithError(copied.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kArchives * kArchiveBytes);
}
BENCHMARK(BM_CopyShaderArchives)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// 200,000 blocks: 190,000 translated with their .spv, 6,000 failed, the rest
// without a result.
struct Corpus {
  qv::test::TempDir dir;
  fs::path corpus = dir / "corpus";
  fs::path spirv = dir / "spirv";
  Corpus() {
    std::string unique = "id\tsize\n", results = "id\tstage\twords\tms\tstatus\n";
    fs::create_directories(spirv);
    for (int i = 0; i < 200000; ++i) {
      const std::string id = fmt::format("{:016x}", 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1));
      unique += fmt::format("{}\t{}\n", id, 128 + i % 4096);
      if (i % 100 < 95) {
        results += fmt::format("{}\tfragment\t120\t3\tok\n", id);
        std::FILE* f = std::fopen((spirv / (id + ".spv")).c_str(), "wb");
        if (f) std::fclose(f);
      } else if (i % 100 < 98) {
        results += fmt::format("{}\tvertex\t0\t1\tunsupported\n", id);
      }
    }
    qv::test::write_file(corpus / "unique.tsv", unique);
    qv::test::write_file(spirv / "results.tsv", results);
  }
};

void BM_TallyTranslation(benchmark::State& state) {
  static Corpus c;
  for (auto _ : state) {
    auto tally = tarnwick::tally_translation(c.corpus, c.spirv);
    if (!tally || tally->blocks != 200000) state.SkipWithError("wrong tally");
    benchmark::DoNotOptimize(tally);
  }
}
BENCHMARK(BM_TallyTranslation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
