#include "qv-core/digest.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#endif

#include "qv-core/bytes.h"
#include "qv-core/format.h"

namespace qv {

#if defined(_WIN32)

struct Sha256Hasher::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  void open() {
    static const BCRYPT_ALG_HANDLE alg = [] {
      BCRYPT_ALG_HANDLE h = nullptr;
      BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, BCRYPT_HASH_REUSABLE_FLAG);
      return h;
    }();
    BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG);
  }
  ~State() {
    if (hash) BCryptDestroyHash(hash);
  }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->open(); }

void Sha256Hasher::update(std::span<const uint8_t> data) {
  // BCryptHashData takes a ULONG length: feed huge buffers in pieces.
  constexpr size_t kPiece = 1u << 30;
  for (size_t at = 0; at < data.size(); at += kPiece) {
    size_t n = std::min(kPiece, data.size() - at);
    BCryptHashData(state_->hash, const_cast<PUCHAR>(data.data() + at), static_cast<ULONG>(n), 0);
  }
}

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0);  // reusable: starts over
  return out;
}

#else

namespace {
// OpenSSL sets itself up (reading its configuration) on the first thread that
// uses it, and the per-thread state it makes during that set-up is never freed
// when that thread ends. Set it up here, on the main thread, before any worker
// can be the first to hash.
[[maybe_unused]] const bool kOpenSslSetUp = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
}  // namespace

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

void Sha256Hasher::update(std::span<const uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Sha256 Sha256Hasher::finish() {
  Sha256 out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
  return out;
}

#endif

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

Sha256 sha256_digest(std::span<const uint8_t> data) {
  Sha256Hasher h;
  h.update(data);
  return h.finish();
}

std::string sha256_hex(std::span<const uint8_t> data) { return hex_string(sha256_digest(data)); }

namespace {

// Slice-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Crc32cTables {
  uint32_t t[8][256];
  Crc32cTables() {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b)
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
};

const Crc32cTables& crc_tables() {
  static const Crc32cTables tables;  // built once, thread-safe
  return tables;
}

}  // namespace

namespace detail {

uint32_t crc32c_update_table(uint32_t crc, std::span<const uint8_t> data) {
  const auto& t = crc_tables().t;
  uint32_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 8) {
    uint32_t lo = load_le<uint32_t>(p) ^ c;
    uint32_t hi = load_le<uint32_t>(p + 4);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
  return ~c;
}

}  // namespace detail

namespace {

#if defined(__x86_64__)
// The SSE4.2 crc32 instruction computes exactly this CRC, 8 bytes at a time.
__attribute__((target("sse4.2"))) uint32_t crc32c_update_sse42(uint32_t crc, std::span<const uint8_t> data) {
  uint64_t c = ~crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  for (; n >= 8; p += 8, n -= 8) c = __builtin_ia32_crc32di(c, load_le<uint64_t>(p));
  uint32_t c32 = static_cast<uint32_t>(c);
  for (; n; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
  return ~c32;
}
#endif

using CrcFn = uint32_t (*)(uint32_t, std::span<const uint8_t>);

CrcFn pick_crc32c() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.2")) return crc32c_update_sse42;
#endif
  return detail::crc32c_update_table;
}

}  // namespace

uint32_t crc32c_update(uint32_t crc, std::span<const uint8_t> data) {
  static const CrcFn fn = pick_crc32c();
  return fn(crc, data);
}

uint32_t crc32c(std::span<const uint8_t> data) { return crc32c_update(0, data); }

namespace {

// Hands every piece of the file, in order, to `take`; one buffer for all of them.
template <typename Take>
Result<void> for_each_piece(const File& file, Take&& take) {
  const uint64_t size = file.size();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFileDigestBuffer]);  // every byte read before use
  for (uint64_t at = 0; at < size;) {
    const std::span piece(buffer.get(), static_cast<size_t>(std::min<uint64_t>(size - at, kFileDigestBuffer)));
    QV_TRY(context(file.read_into(at, piece), "reading {}", file.path().string()));
    take(std::span<const uint8_t>(piece));
    at += piece.size();
  }
  return {};
}

}  // namespace

Result<Sha256> sha256_file(const File& file) {
  Sha256Hasher hasher;
  QV_TRY(for_each_piece(file, [&](std::span<const uint8_t> piece) { hasher.update(piece); }));
  return hasher.finish();
}

Result<Sha256> sha256_file(const std::filesystem::path& path) { return sha256_file(QV_TRY(File::open(path))); }

Result<uint32_t> crc32c_file(const File& file) {
  uint32_t crc = 0;
  QV_TRY(for_each_piece(file, [&](std::span<const uint8_t> piece) { crc = crc32c_update(crc, piece); }));
  return crc;
}

Result<uint32_t> crc32c_file(const std::filesystem::path& path) { return crc32c_file(QV_TRY(File::open(path))); }

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  // The OS error alone, under the one context line callers show.
  const auto reading = [&](const Error& e) {
    return fail(Error(e.message(), e.kind(), e.os_code()).context("reading {}", path.string()));
  };
  auto file = File::open(path);
  if (!file) return reading(file.error());
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kFileDigestBuffer]);  // every byte read before use
  Sha256Hasher hasher;
  for (uint64_t at = 0;;) {
    auto got = file->read_some(at, std::span(buffer.get(), kFileDigestBuffer));
    if (!got) return reading(got.error());
    if (*got == 0) break;
    hasher.update(std::span<const uint8_t>(buffer.get(), *got));
    at += *got;
  }
  return hex_string(hasher.finish());
}

namespace {

// FNV-1 multiplies then mixes each byte in; FNV-1a mixes first.
enum class FnvOrder : bool { MultiplyFirst, XorFirst };

template <typename H, H kOffset, H kPrime, FnvOrder kOrder>
H fnv(std::span<const uint8_t> data) {
  H h = kOffset;
  for (uint8_t b : data) h = kOrder == FnvOrder::XorFirst ? (h ^ b) * kPrime : (h * kPrime) ^ b;
  return h;
}

constexpr uint32_t kFnv32Offset = 0x811C9DC5u, kFnv32Prime = 0x01000193u;
constexpr uint64_t kFnv64Offset = 0xCBF29CE484222325ull, kFnv64Prime = 0x100000001B3ull;

}  // namespace

uint32_t fnv1_32(std::span<const uint8_t> data) {
  return fnv<uint32_t, kFnv32Offset, kFnv32Prime, FnvOrder::MultiplyFirst>(data);
}
uint32_t fnv1a_32(std::span<const uint8_t> data) {
  return fnv<uint32_t, kFnv32Offset, kFnv32Prime, FnvOrder::XorFirst>(data);
}
uint64_t fnv1_64(std::span<const uint8_t> data) {
  return fnv<uint64_t, kFnv64Offset, kFnv64Prime, FnvOrder::MultiplyFirst>(data);
}
uint64_t fnv1a_64(std::span<const uint8_t> data) {
  return fnv<uint64_t, kFnv64Offset, kFnv64Prime, FnvOrder::XorFirst>(data);
}

}  // namespace qv
