#pragma once
// Digests: SHA-256, CRC-32C and FNV.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "qv-core/error.h"

namespace qv {

class File;

using Sha256 = std::array<uint8_t, 32>;

// Streaming SHA-256 (FIPS 180-4).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  void update(std::span<const uint8_t> data);
  Sha256 finish();  // the hasher starts over afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256 sha256_digest(std::span<const uint8_t> data);
std::string sha256_hex(std::span<const uint8_t> data);

// CRC-32C (Castagnoli, reflected 0x82F63B78, init and final XOR 0xFFFFFFFF).
uint32_t crc32c(std::span<const uint8_t> data);
// Continues a CRC-32C: crc32c_update(crc32c_update(0, a), b) == crc32c(a + b).
uint32_t crc32c_update(uint32_t crc, std::span<const uint8_t> data);

namespace detail {
// The portable table path, also used where the processor has no CRC-32C instruction.
uint32_t crc32c_update_table(uint32_t crc, std::span<const uint8_t> data);
}  // namespace detail

// Digests of a whole file, read in pieces through one buffer of
// kFileDigestBuffer bytes: a file of any size costs that much memory, never
// its size. Read failures carry "reading {path}"; the path forms add "opening {path}".
inline constexpr size_t kFileDigestBuffer = size_t{1} << 20;
Result<Sha256> sha256_file(const File& file);
Result<Sha256> sha256_file(const std::filesystem::path& path);
Result<uint32_t> crc32c_file(const File& file);
Result<uint32_t> crc32c_file(const std::filesystem::path& path);
// The SHA-256 of the file's bytes as 64 lower-case hex digits, read through
// one buffer of kFileDigestBuffer bytes until a read gives nothing, so a file
// that grows while it is read is hashed to where it ends. Every failure, the
// open included, reads "reading {path}: {system error}".
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

uint32_t fnv1_32(std::span<const uint8_t> data);
uint32_t fnv1a_32(std::span<const uint8_t> data);
uint64_t fnv1_64(std::span<const uint8_t> data);
uint64_t fnv1a_64(std::span<const uint8_t> data);

}  // namespace qv
