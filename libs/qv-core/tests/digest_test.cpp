/*
 * Checks the digests and the number formatting against published vectors, slow reference code and
 * each other. A digest computed in pieces, from memory or from a file, must equal the one computed
 * over the whole data in one call. The test data is generated by formula, so a failure repeats
 * exactly. File tests write into a temporary folder of their own and also pin down the error texts
 * for paths that cannot be read.
 */
#include "qv-core/digest.h"

#include <filesystem>
#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

#include "qv-core/bytes.h"
#include "qv-core/format.h"

namespace {

// Only a view of the characters: the string behind it must outlive the span.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(qv::sha256_hex(bytes_of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qv::sha256_hex(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qv::crc32c(bytes_of("123456789")), 0xE3069283u);
  EXPECT_EQ(qv::crc32c(bytes_of("")), 0u);
  EXPECT_EQ(qv::fnv1_32(bytes_of("a")), 0x050c5d7eu);
  EXPECT_EQ(qv::fnv1a_32(bytes_of("a")), 0xe40c292cu);
  EXPECT_EQ(qv::fnv1_64(bytes_of("a")), 0xaf63bd4c8601b7beull);
  EXPECT_EQ(qv::fnv1a_64(bytes_of("a")), 0xaf63dc4c8601ec8cull);
  // Several bytes: the order of multiply and xor shows from the second one on.
  EXPECT_EQ(qv::fnv1_32(bytes_of("foobar")), 0x31f0b262u);
  EXPECT_EQ(qv::fnv1a_32(bytes_of("foobar")), 0xbf9cf968u);
  EXPECT_EQ(qv::fnv1_64(bytes_of("foobar")), 0x340d8765a4dda9c2ull);
  EXPECT_EQ(qv::fnv1a_64(bytes_of("foobar")), 0x85944171f73967e8ull);
}

TEST(Digest, StreamingMatchesOneShot) {
  std::string data;
  // Without the i >> 5 term the bytes would repeat every 256; with it, each run of 256 is shifted
  // by 8 from the one before.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 + (i >> 5));
  qv::Sha256Hasher h;
  uint32_t crc = 0;
  // Odd piece sizes cross the 8-byte slices and the 64-byte SHA blocks.
  for (size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 % 97 + 1) {
    // The steps run 1, 4, 13, 40, 24 and so on. The position moves by the old step before the new
    // one is worked out, so pieces meet without gap or overlap, and substr cuts the last one
    // short.
    auto piece = bytes_of(std::string_view(data).substr(at, step));
    h.update(piece);
    // The running value starts at 0 and is a finished checksum after each piece, so no inversion
    // is needed between calls or at the end.
    crc = qv::crc32c_update(crc, piece);
  }
  EXPECT_EQ(h.finish(), qv::sha256_digest(bytes_of(data)));
  EXPECT_EQ(crc, qv::crc32c(bytes_of(data)));
  // Bytewise reference for the slice-by-8 path at every alignment.
  for (size_t off = 0; off < 8; ++off) {
    auto s = bytes_of(std::string_view(data).substr(off, 1000));
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : s) {
      c ^= b;
      // One bit per round: 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so
      // the constant is mixed in only for a set bit. From c = 1 a round gives 0x82F63B78.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    // The reference keeps its register uninverted, so the final inversion happens here.
    EXPECT_EQ(~c, qv::crc32c(s)) << off;
    // The table version is also called directly, so it is tested whichever path crc32c takes.
    EXPECT_EQ(~c, qv::detail::crc32c_update_table(0, s)) << off;
  }
}

TEST(Digest, FilesHashedPieceByPieceMatchOneShot) {
  namespace fs = std::filesystem;
  const qv::test::TempDir temp;  // one folder per run: parallel runs never share it
  const fs::path dir = temp.path();
  // Sizes around the buffer's edges, where a piece loop drops or repeats bytes.
  constexpr size_t kBuf = qv::kFileDigestBuffer;
  for (size_t size : {size_t{0}, size_t{1}, kBuf - 1, kBuf, kBuf + 1, 3 * kBuf + 17}) {
    std::string data(size, '\0');
    // The i >> 12 term changes every 4096 bytes, so neighbouring blocks differ and a swapped or
    // repeated one alters the digest.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 12));
    const fs::path path = dir / fmt::format("f{}", size);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is hashed.
    std::ofstream(path, std::ios::binary) << data;
    EXPECT_EQ(*qv::sha256_file(path), qv::sha256_digest(bytes_of(data))) << size;
    EXPECT_EQ(*qv::crc32c_file(path), qv::crc32c(bytes_of(data))) << size;
    auto file = qv::File::open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(*qv::sha256_file(*file), qv::sha256_digest(bytes_of(data))) << size;
  }
  std::ofstream(dir / "abc", std::ios::binary) << "abc";
  EXPECT_EQ(qv::hex_string(*qv::sha256_file(dir / "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const auto missing = qv::sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  // Only the start is compared, because the rest is the system's own text and differs between
  // platforms.
  EXPECT_TRUE(missing.error().text().starts_with("opening " + (dir / "missing").string() + ": ")) << missing.error().text();
}

TEST(Digest, FileHexDigestAndItsFailureTexts) {
  namespace fs = std::filesystem;
  const qv::test::TempDir temp;
  constexpr size_t kBuf = qv::kFileDigestBuffer;
  for (size_t size : {size_t{0}, size_t{3}, kBuf, 2 * kBuf + 5}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 29) ^ (i >> 9));
    // Puts the known vector into f3, whose digest is checked against the literal after the loop.
    if (size == 3) data = "abc";
    const fs::path path = temp.path() / fmt::format("f{}", size);
    std::ofstream(path, std::ios::binary) << data;
    EXPECT_EQ(*qv::file_sha256_hex(path), qv::sha256_hex(bytes_of(data))) << size;
  }
  EXPECT_EQ(*qv::file_sha256_hex(temp.path() / "f3"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The open is a read too: one "reading" line and the system's text, nothing else.
  for (const fs::path& bad : {temp.path() / "missing", temp.path()}) {
    // The second bad path is a folder. Whether its open or its first read fails can depend on the
    // platform, yet the caller must see the same single line.
    const auto r = qv::file_sha256_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().context_lines(), std::vector<std::string>{"reading " + bad.string()});
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(Format, HexAndNumbers) {
  EXPECT_EQ(qv::hex_addr(0x1F40), "0x1f40");
  EXPECT_EQ(qv::hex_addr(0), "0x0");
  EXPECT_EQ(qv::hex_fixed(0x1f4, 8), "000001f4");
  const uint8_t raw[] = {0x00, 0xAB, 0x7F};
  EXPECT_EQ(qv::hex_string(raw), "00ab7f");
  EXPECT_EQ(*qv::parse_hex_bytes("00ab7f"), qv::Bytes(std::begin(raw), std::end(raw)));
  EXPECT_FALSE(qv::parse_hex_bytes("0g"));
  // An odd number of digits leaves half a byte.
  EXPECT_FALSE(qv::parse_hex_bytes("abc"));
  EXPECT_EQ(*qv::parse_u64("0x10"), 16u);
  EXPECT_EQ(*qv::parse_u64("18446744073709551615"), ~0ull);
  // One more than the largest 64-bit value.
  EXPECT_FALSE(qv::parse_u64("18446744073709551616"));
  EXPECT_FALSE(qv::parse_u64("12a"));
  EXPECT_EQ(qv::with_thousands(1234567), "1,234,567");
  EXPECT_EQ(qv::with_thousands(999), "999");
  EXPECT_EQ(qv::human_bytes(512), "512 bytes");
  EXPECT_EQ(qv::human_bytes(1536), "1.5 KiB");
  EXPECT_EQ(qv::human_bytes(1023), "1023 bytes");
  // 1048575 / 1024 is 1023.999, which rounds to 1024.0 at one decimal, so the next unit is used.
  // The 1048473 below is 1023.899 KiB and stays.
  EXPECT_EQ(qv::human_bytes(1048575), "1.0 MiB");  // not "1024.0 KiB"
  EXPECT_EQ(qv::human_bytes(1048473), "1023.9 KiB");
  EXPECT_EQ(qv::human_bytes(~0ull), "16.0 EiB");
}

}  // namespace
