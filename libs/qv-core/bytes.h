#pragma once
// Bounds-checked little-endian reading over byte spans and files.

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "qv-core/checked.h"
#include "qv-core/error.h"

namespace qv {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;
// Takes a read's bytes piece by piece, in order; an error stops the read.
using ByteSink = std::function<Result<void>(ByteSpan)>;

template <typename T>
  requires std::is_integral_v<T>
T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <typename T>
  requires std::is_integral_v<T>
void store_le(uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

// Reads a little-endian T at `offset` of `data`, or fails naming the bytes that were missing.
template <typename T>
  requires std::is_integral_v<T>
Result<T> read_le(ByteSpan data, uint64_t offset) {
  if (!range_fits(offset, sizeof(T), data.size()))
    return fail("reading {} bytes at {:#x} runs past the end of {} bytes", sizeof(T), offset, data.size());
  return load_le<T>(data.data() + offset);
}

// The sub-range [offset, offset + size) of `data`, checked.
Result<ByteSpan> sub_span(ByteSpan data, uint64_t offset, uint64_t size);

// Text up to the first NUL (or the whole span when there is none).
std::string_view c_string(ByteSpan data);

// Sequential reader over a span; every read is checked.
class ByteReader {
 public:
  explicit ByteReader(ByteSpan data, uint64_t pos = 0) : data_(data), pos_(pos) {}

  template <typename T>
  Result<T> read() {
    auto v = read_le<T>(data_, pos_);
    if (v) pos_ += sizeof(T);
    return v;
  }
  Result<uint8_t> u8() { return read<uint8_t>(); }
  Result<uint16_t> u16() { return read<uint16_t>(); }
  Result<uint32_t> u32() { return read<uint32_t>(); }
  Result<uint64_t> u64() { return read<uint64_t>(); }
  Result<int32_t> i32() { return read<int32_t>(); }
  Result<int64_t> i64() { return read<int64_t>(); }
  Result<ByteSpan> bytes(uint64_t n);
  Result<void> skip(uint64_t n);
  Result<void> seek(uint64_t pos);

  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  ByteSpan data() const { return data_; }

 private:
  ByteSpan data_;
  uint64_t pos_;
};

// "failed to fill whole buffer", naming the range asked for and the file's size.
Error short_read_error(uint64_t offset, uint64_t size, uint64_t file_size);

// An open file as the system names it: a descriptor, or a HANDLE on Windows.
#if defined(_WIN32)
using NativeHandle = void*;
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

// An open file read with positioned reads; holds no position of its own, so
// one File can serve several threads.
class File {
 public:
  static Result<File> open(const std::filesystem::path& path);
  // As open, for `relative` below `root` where no link may be followed: each
  // folder between is entered without following a link (openat with
  // O_NOFOLLOW; a check for a reparse point on each piece on Windows), and
  // the file itself is opened as itself. `root` is taken as it is, so callers
  // resolve it first. A link met is refused with "{} is a link, not followed";
  // a "..", an absolute or an empty `relative` with "{} is not below {root}".
  static Result<File> open_below(const std::filesystem::path& root, const std::filesystem::path& relative);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

  // Fills `out` from `offset`. A read past the end fails with
  // short_read_error; OS errors pass through unchanged.
  Result<void> read_into(uint64_t offset, std::span<uint8_t> out) const;
  // Reads what is there at `offset`, up to out.size() bytes: 0 at the end of
  // the file (a broken pipe counts as the end); OS errors pass through.
  Result<size_t> read_some(uint64_t offset, std::span<uint8_t> out) const;
  // Reads exactly `size` bytes at `offset` into a new buffer.
  Result<Bytes> read_exact_at(uint64_t offset, uint64_t size) const;
  // As read_exact_at, with the "reading {} bytes at {:#x}" context.
  Result<Bytes> read_at(uint64_t offset, uint64_t size) const;

  NativeHandle native_handle() const { return handle_; }

 private:
  File() = default;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  NativeHandle handle_ = kNoHandle;
};

// The whole file in memory; for small files (settings, tables), never packages.
Result<Bytes> read_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

// As read_file, for a file the program keeps small but anyone may replace:
// refused with "{path} is {n} bytes, more than the {limit} bytes it may hold"
// (ErrorKind::TooLarge) before anything is read when it is larger.
Result<Bytes> read_small_file(const std::filesystem::path& path, uint64_t limit);
Result<std::string> read_small_text_file(const std::filesystem::path& path, uint64_t limit);

// At most the first, or the last, `limit` bytes of a regular file (all of a
// smaller one) as text, for logs of any size; `cut` tells whether the file
// went on past them. Like every File, never a FIFO, a device or a folder.
Result<std::string> read_text_head(const std::filesystem::path& path, uint64_t limit, bool* cut = nullptr);
Result<std::string> read_text_tail(const std::filesystem::path& path, uint64_t limit, bool* cut = nullptr);

}  // namespace qv
