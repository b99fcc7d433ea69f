// A module read from its file holds one segment at a time: a 64 MiB LZ4 text
// segment, read in a child, grows the child's peak resident size by little
// more than the decoded bytes (the whole module beside its output once took
// 115 MB).
#include <gtest/gtest.h>

#include <cstdio>

#include "qv-core/digest.h"
#include "qv-format/nso.h"
#include "tests/support/byte_noise.h"
#include "tests/support/child_process.h"
#include "tests/support/nso_writer.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(NsoMemory, A64MiBSegmentReadFromItsFileCostsItsDecodedSize) {
  constexpr size_t kSegment = size_t{64} << 20;
  qv::test::TempDir dir;
  qv::Sha256 want;
  uint64_t stored = 0;
  {
    // Half noise: LZ4 keeps about 60% of it, so the stored bytes weigh.
    qv::test::NsoContents contents;
    contents.text = {qv::test::byte_noise(kSegment, 7, 50), true, 0};
    contents.rodata = {qv::test::byte_noise(4096, 8, 50), true, 0};
    want = qv::sha256_digest(contents.text.bytes);
    const qv::Bytes module = qv::test::write_nso(contents);
    stored = module.size();
    qv::test::write_file(dir / "main", module);
  }
  const int code = qv::test::run_in_child({}, [&] {
    auto nso = qv::format::NsoFile::open(dir / "main");
    if (!nso) return std::fprintf(stderr, "%s\n", nso.error().text().c_str()), 10;
    auto text = nso->segment(qv::format::NsoSegment::Text);
    if (!text) return std::fprintf(stderr, "%s\n", text.error().text().c_str()), 11;
    if (qv::sha256_digest(*text) != want) return 12;
    const uint64_t grown = qv::test::child_peak_growth();
    std::fprintf(stderr, "peak grew by %llu MiB for a %zu MiB segment stored in %llu MiB\n",
                 static_cast<unsigned long long>(grown >> 20), kSegment >> 20,
                 static_cast<unsigned long long>(stored >> 20));
    return grown <= kSegment + (8u << 20) ? 0 : 13;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
