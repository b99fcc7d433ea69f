// Package unpack throughput: a 1 GiB synthetic .nsp unpacked from page cache,
// beside `cp` copying the same file on the same disk; and the RomFS listing
// of a tree with many small files.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-format/nsp.h"
#include "qv-format/romfs.h"
#include "tests/support/package_writer.h"

namespace {

namespace fs = std::filesystem;
using qv::test::NamedBytes;

// Times unpacking and listing of generated packages, with `cp` as the yardstick for the large one.
// Two packages are built in a temp folder on first use: one of few large files, measured in bytes
// per second, and one of many small files, measured in files per second. Benchmarks that write
// output clear it while the timer is paused, so every iteration writes afresh, and remove it at
// the end. Opening the package is part of the unpack time but not of the listing time.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "qv-format-bench";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Builds `name` once per machine (kept between runs) from `make`.
fs::path cached_package(const std::string& name, const std::function<qv::Bytes()>& make) {
  fs::path p = work_dir() / name;
  if (!fs::exists(p)) {
    // A failed write must not leave a short package behind for every later run.
    if (auto written = qv::write_file_atomic(p, make()); !written) {
      fmt::print(stderr, "{}\n", written.error().text());
      // Ends the whole program instead of skipping, since the caller needs a package path to go
      // on.
      std::exit(1);
    }
  }
  return p;
}

// 64 RomFS files of 16 MiB plus a small ExeFS: 1 GiB of file data.
const fs::path& big_nsp() {
  static const fs::path p = cached_package("big.nsp", [] {
    std::vector<NamedBytes> romfs;
    for (int i = 0; i < 64; ++i)
      romfs.push_back({"Data/pack" + std::to_string(i) + ".bin", qv::test::byte_noise(16u << 20, i)});
    return qv::test::build_nsp(
        {{"p.nca", qv::test::program_nca({{"main", qv::test::byte_noise(1 << 20, 99)}}, romfs)}});
  });
  return p;
}

// 20,000 small files in 200 folders.
const fs::path& many_nsp() {
  static const fs::path p = cached_package("many.nsp", [] {
    std::vector<NamedBytes> romfs;
    // i % 200 spreads the files evenly, 100 to a folder: number 201 becomes dir1/file201.dat. The
    // item rates below repeat the count as 20000 and must change with it.
    for (int i = 0; i < 20000; ++i)
      romfs.push_back({"dir" + std::to_string(i % 200) + "/file" + std::to_string(i) + ".dat",
                       qv::test::byte_noise(64, i)});
    return qv::test::build_nsp({{"p.nca", qv::test::program_nca({{"main", qv::test::bytes_of("m")}}, romfs)}});
  });
  return p;
}

void warm(const fs::path& p) {
  // Read the file once so both contenders start from page cache.
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  // The last, partly filled chunk makes read() fail with gcount() above zero, so the loop takes
  // one more turn. The next read extracts nothing and ends it.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
  }
}

qv::Result<qv::format::UnpackSummary> unpack(const fs::path& pkg, const fs::path& out) {
  auto nsp = QV_TRY(qv::format::NspPackage::open(pkg));
  return nsp.unpack(out, {});
}

void BM_UnpackNsp(benchmark::State& state) {
  const fs::path& pkg = big_nsp();
  warm(pkg);
  const fs::path out = work_dir() / "unpacked";
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    auto sum = unpack(pkg, out);
    if (!sum) {
      state.SkipWithError(sum.error().text().c_str());
      // Leaves the loop rather than the function, so the removal of the output below still runs.
      break;
    }
    // The added 1 << 20 is the 1 MiB ExeFS file `main` from big_nsp(), which romfs_bytes does not
    // cover. Both places must change together.
    bytes = sum->romfs_bytes + (1 << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  fs::remove_all(out);
}
BENCHMARK(BM_UnpackNsp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CpSameFile(benchmark::State& state) {
  const fs::path& pkg = big_nsp();
  warm(pkg);
  const fs::path out = work_dir() / "copy.nsp";
  const std::string cmd = "cp '" + pkg.string() + "' '" + out.string() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    // Makes each cp create a new file instead of overwriting the last copy. On the first turn
    // there may be nothing to remove, which is not an error.
    fs::remove(out);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
  }
  // Counts the whole package file, container data included, because that is what cp moves; the
  // unpack rate counts only the file data inside.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(pkg)));
  fs::remove(out);
}
BENCHMARK(BM_CpSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ListRomfsManyFiles(benchmark::State& state) {
  const fs::path& pkg = many_nsp();
  auto nsp = qv::format::NspPackage::open(pkg);
  // Passes a failed open on as a failed NCA result, so the one check below reports either error.
  auto nca = nsp ? nsp->program_nca() : qv::Result<qv::format::NcaInfo>(qv::fail(nsp.error()));
  if (!nca) return state.SkipWithError(nca.error().text().c_str());
  auto file = qv::File::open(pkg);
  if (!file) return state.SkipWithError(file.error().text().c_str());
  for (auto _ : state) {
    auto rows = qv::format::read_romfs_tree(*file, *nca);
    if (!rows) return state.SkipWithError(rows.error().text().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 20000));
}
BENCHMARK(BM_ListRomfsManyFiles)->Unit(benchmark::kMillisecond);

void BM_UnpackManySmallFiles(benchmark::State& state) {
  const fs::path& pkg = many_nsp();
  warm(pkg);
  const fs::path out = work_dir() / "many-out";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
    auto sum = unpack(pkg, out);
    if (!sum) {
      state.SkipWithError(sum.error().text().c_str());
      break;
    }
  }
  // Counted in files, not bytes: at 64 bytes each the 20,000 files hold only 1.28 MB, so a byte
  // rate would say little.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 20000));
  fs::remove_all(out);
}
BENCHMARK(BM_UnpackManySmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
