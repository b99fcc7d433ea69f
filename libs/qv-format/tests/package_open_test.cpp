/*
 * Opens .nsp and .xci packages built in memory and checks the entries found or the exact refusal.
 * Both helpers rewrite one file under a fixed name, so the expected texts can be composed from a
 * single path. The cases follow the order in which an open can fail: size, header, then contents.
 * The quick type probes are tested beside the full open, because the two do not agree on every
 * input.
 */
#include <gtest/gtest.h>

#include "qv-format/nsp.h"
#include "qv-format/xci.h"
#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::test::NamedBytes;

void put64(Bytes& b, size_t at, uint64_t v) { qv::store_le<uint64_t>(b.data() + at, v); }

TEST(NspOpen, DetectsAndRefuses) {
  qv::test::TempDir dir;
  const std::string p = (dir / "x.nsp").string();
  // Gives the error text of opening these bytes, after replacing the previous contents of x.nsp.
  auto open_text = [&](const Bytes& b) {
    qv::test::write_file(dir / "x.nsp", b);
    return qv::test::error_text(qv::format::NspPackage::open(dir / "x.nsp"));
  };
  // 15 bytes are one short of the 16-byte header. The 16 bytes of 'x' further down pass the size
  // check and fail on the magic instead.
  EXPECT_EQ(open_text(Bytes(15, 0)), p + " is too small to be a .nsp");
  EXPECT_EQ(open_text(qv::test::build_pfs0({})), p + " holds no content");
  EXPECT_EQ(open_text(Bytes(16, 'x')), p + " is not a readable .nsp: no PFS0 header at 0x0");
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // system's message after the colon is left open.
  EXPECT_EQ(qv::test::error_text(qv::format::NspPackage::open(dir / "missing.nsp")).rfind("opening " + (dir / "missing.nsp").string() + ": ", 0), 0u);

  qv::test::write_file(dir / "short", qv::test::bytes_of("PFS"));
  EXPECT_FALSE(qv::format::is_nsp(dir / "short"));
  EXPECT_FALSE(qv::format::is_nsp(dir / "missing"));
  // The probe insists on the PFS0 magic, while opening also accepts HFS0, so the same file is
  // refused by one and read by the other.
  Bytes hfs = qv::test::build_hfs0({{"a.nca", Bytes(10, 1)}});
  qv::test::write_file(dir / "h.nsp", hfs);
  EXPECT_FALSE(qv::format::is_nsp(dir / "h.nsp"));
  auto read_anyway = qv::format::NspPackage::open(dir / "h.nsp");  // read like a PFS0
  ASSERT_TRUE(read_anyway) << read_anyway.error().text();
  EXPECT_EQ(read_anyway->entries().size(), 1u);
  qv::test::write_file(dir / "ok.nsp", qv::test::build_nsp({{"a", Bytes(1, 0)}}));
  EXPECT_TRUE(qv::format::is_nsp(dir / "ok.nsp"));
}

TEST(XciOpen, FindsTheHeaderAndTheSecurePartition) {
  qv::test::TempDir dir;
  auto ncas = qv::test::sample_game_ncas();
  const std::string p = (dir / "x.xci").string();
  auto open = [&](const Bytes& b) {
    qv::test::write_file(dir / "x.xci", b);
    return qv::format::XciImage::open(dir / "x.xci");
  };

  // The card starts 0x1000 into the file and its root offset of 0x200 is relative to that start,
  // which gives 0x1200 as the position in the file.
  Bytes shifted = qv::test::build_xci(ncas, 0x1000);
  auto image = open(shifted);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->root().header_offset, 0x1200u);  // counted from the card base
  EXPECT_EQ(image->secure().entries.size(), ncas.size());
  EXPECT_TRUE(qv::format::is_xci(dir / "x.xci"));

  // The root partition's entries are update, normal and secure (each an HFS0).
  auto with_root = [&](std::vector<NamedBytes> root) {
    // The smallest usable card: 0x200 bytes with the magic at 0x100, and the root offset at 0x130
    // pointing straight behind them.
    Bytes b(0x200, 0);
    std::memcpy(b.data() + 0x100, "HEAD", 4);
    put64(b, 0x130, 0x200);
    Bytes r = qv::test::build_hfs0(root);
    b.insert(b.end(), r.begin(), r.end());
    return b;
  };
  Bytes secure = qv::test::build_hfs0(ncas);
  // The partition name is matched without regard to case.
  auto upper = open(with_root({{"SECURE", secure}}));
  ASSERT_TRUE(upper) << upper.error().text();

  Bytes wrapping = shifted;
  // The field sits at 0x1000 + 0x130. Adding the card base of 0x1000 to this value passes the
  // 64-bit limit and would wrap to 0xFEF, a plausible position inside the file.
  put64(wrapping, 0x1130, ~0ull - 0x10);
  Bytes at_end = qv::test::build_xci(ncas);
  // An offset equal to the file size does not overflow, but no byte lies there.
  put64(at_end, 0x130, at_end.size());
  Bytes bad_root = qv::test::build_xci(ncas);
  bad_root[0x200] = 'X';

  struct Case {
    const char* what;
    Bytes bytes;
    std::string text;
  };
  // In the row whose secure partition is not an HFS0, the 0x260 is the root at 0x200 plus its
  // header of 0x60 bytes, after which the data begins. With 15 bytes a partition counts as empty
  // because no header fits.
  const std::vector<Case> cases = {
      {"511 bytes", Bytes(511, 0), p + " is too small to be a .xci"},
      {"no HEAD", Bytes(0x2000, 0), p + " is not a readable .xci: no XCI card header (`HEAD` at 0x100) was found"},
      {"secure1 only", with_root({{"secure1", secure}}), p + " has no `secure` partition"},
      {"15-byte secure", with_root({{"secure", Bytes(15, 0)}}), "the `secure` partition of " + p + " is empty"},
      {"empty secure", with_root({{"secure", qv::test::build_hfs0({})}}),
       "the `secure` partition of " + p + " holds no files"},
      {"secure not an HFS0", with_root({{"secure", Bytes(16, 0)}}),
       "reading the secure partition of " + p + ": no HFS0 header at 0x260"},
      {"root offset wraps", wrapping, "the .xci root partition offset overflows"},
      {"root offset at the end", at_end, "the .xci root partition is outside the file"},
      {"root not an HFS0", bad_root, "reading the root partition of " + p + ": no HFS0 header at 0x200"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::test::error_text(open(c.bytes)), c.text) << c.what;

  // The four magic bytes occupy 0x100 to 0x103, so a file of 0x103 bytes lacks the last one.
  qv::test::write_file(dir / "short.xci", Bytes(0x103, 0));
  EXPECT_FALSE(qv::format::is_xci(dir / "short.xci"));
  EXPECT_FALSE(qv::format::is_xci(dir / "missing.xci"));
}

}  // namespace
