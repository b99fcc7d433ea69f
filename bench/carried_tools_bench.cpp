// The carried-tools fetch beside the plain tools it stands on:
//   file_sha256_hex on a 900 MB file (the size of the LLVM archive) against sha256sum;
//   fetch_archive of a 200 MB file from a loopback HTTPS server (curl, the
//   progress polling, the digest check and the rename) against plain curl.
// Both files are read warm from the page cache by every side, so the figures
// compare the programs, not the disk.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "qv-core/digest.h"
#include "qv-platform/environment.h"
#include "qv-platform/process.h"
#include "tarnwick/toolchain/carried_tools.h"

namespace {

namespace fs = std::filesystem;

// The process id in the name keeps two runs at once out of each other's files. The folder is made
// on the first call, later calls return the same path, and main deletes it at the end.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("tarnwick-carried-bench-{}", ::getpid());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// --- file_sha256_hex against sha256sum -------------------------------------

const fs::path& big_file() {
  // Built on the first call, which both digest benchmarks make before their timed loops, so
  // writing the file is not measured. The fixed seed gives the same bytes in every run.
  static const fs::path path = [] {
    const fs::path p = bench_dir() / "llvm-sized.bin";
    std::ofstream out(p, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::mt19937_64 rng(7);
    // 858 blocks of 1,048,576 bytes make 899,678,208 bytes.
    for (int mb = 0; mb < 858; ++mb) {  // 858 MiB: 900 MB
      for (auto& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void BM_FileSha256Hex(benchmark::State& state) {
  const fs::path& p = big_file();
  for (auto _ : state) {
    auto digest = qv::file_sha256_hex(p);
    if (!digest) state.SkipWithError(digest.error().text().c_str());
    benchmark::DoNotOptimize(digest);
  }
  // With the five iterations set below, this reports 5 x 899,678,208 = 4,498,391,040 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(p)));
}

void BM_Sha256sum(benchmark::State& state) {
  const fs::path& p = big_file();
  for (auto _ : state) {
    // The time includes starting the sha256sum process and waiting for its exit status, which the
    // in-process digest above does not pay.
    auto done = qv::platform::run({.argv = {"sha256sum", p.string()}});
    if (!done || !done->status.success()) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(p)));
}

// --- fetch_archive against plain curl --------------------------------------

struct Server {
  // Optional so that main can end the server with reset() at a moment it chooses; empty when the
  // server never started.
  std::optional<qv::platform::Process> process;
  int port = 0;
  std::string sha256;
  uint64_t size = 0;
  // Empty when the server is ready. Otherwise both fetch benchmarks skip with this text before
  // their loops.
  std::string error;
};

// Stays null when no fetch benchmark was run, for example under a name filter, and main then has
// nothing to stop.
Server* g_server = nullptr;  // once started, stopped before the program ends

// 200 MB of noise served over loopback HTTPS with a throwaway CA.
Server& server() {
  // Runs once for the program. A failure is kept in error, so the second fetch benchmark reports
  // the same one instead of trying again.
  static Server s = [] {
    Server out;
    std::string support(QV_SOURCE_DIR);
    support += "/tests/support/";
    const fs::path served = bench_dir() / "served";
    auto made = qv::platform::run({.argv = {"python3", support + "tool_archives.py", served.string(), "--big", "200"}});
    if (!made || !made->status.success()) {
      out.error = "tool_archives.py failed";
      return out;
    }
    // The script's output is read as three fields split by blanks: name, digest, size. The name is
    // read only to step past it.
    std::istringstream line(made->text(qv::platform::Stream::Stdout));
    std::string name;
    line >> name >> out.sha256 >> out.size;
    auto started = qv::platform::Process::start({.argv = {"python3", support + "loopback_https.py", "--root",
                                                          served.string(), "--certs", (bench_dir() / "certs").string(),
                                                          "--log", (bench_dir() / "requests.log").string()}});
    if (!started) {
      out.error = started.error().text();
      return out;
    }
    out.process.emplace(std::move(*started));
    // Up to two lines are read, since the https one need not come first. "https 8443" loses its
    // six-character prefix and gives port 8443; with no such line the port stays 0, which counts
    // as a failed start.
    for (int ports = 0; ports < 2; ++ports) {
      auto l = out.process->next_line(std::chrono::seconds(60));
      if (!l) break;
      if (l->text.starts_with("https ")) out.port = std::stoi(l->text.substr(6));
    }
    if (!out.port) out.error = "the loopback server did not start";
    // curl takes its CA file from this variable; without it the certificate signed by the
    // throwaway CA would be refused.
    qv::platform::set_env_text("CURL_CA_BUNDLE", (bench_dir() / "certs" / "ca.pem").string());
    return out;
  }();
  g_server = &s;
  return s;
}

std::string big_url(const Server& s) { return fmt::format("https://127.0.0.1:{}/big.bin", s.port); }

void BM_FetchArchive200MB(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string url = big_url(s);
  // Digest and size are the ones the archive script printed, so the check runs against true
  // values. The fields are given by position and must follow the order in CarriedTool.
  const tarnwick::CarriedTool row{"big", "Big", "big.bin", url, s.sha256, "big.exe", "1", s.size};
  const fs::path archive = bench_dir() / "download" / "big.bin";
  fs::create_directories(archive.parent_path());
  for (auto _ : state) {
    // Each iteration starts with no archive in place, so an earlier download cannot stand in for
    // this one. The plain curl loop does the same, so both timings carry the removal.
    fs::remove(archive);
    auto r = tarnwick::fetch_archive(row, archive, 0.0f, {}, [](float, std::string_view) {});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

void BM_PlainCurl200MB(benchmark::State& state) {
  Server& s = server();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const fs::path out = bench_dir() / "plain" / "big.bin";
  fs::create_directories(out.parent_path());
  for (auto _ : state) {
    fs::remove(out);
    // -f turns an HTTP error into a failed exit status, which the check below relies on; -sS hides
    // the progress meter but keeps error messages.
    auto done = qv::platform::run({.argv = {"curl", "-sSfL", "-o", out.string(), big_url(s)}});
    if (!done || !done->status.success()) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size));
}

// Wall time is used in all four, because much of the work happens in child processes whose CPU
// time is not this thread's.
BENCHMARK(BM_FileSha256Hex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FetchArchive200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PlainCurl200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server goes first: its served file, certificates and log are in the folder removed below.
  if (g_server) g_server->process.reset();
  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup leaves the exit status at 0.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
