#pragma once
// Decoding the one Zstandard frame at the start of a stored block or file.
// Failures carry the decoder's own text; callers add which block or file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qv-core/bytes.h"
#include "qv-core/error.h"
#include "qv-core/large_buffer.h"

namespace qv::format {

// Whether `stored` starts with a regular frame header: fails for a wrong
// magic, a skippable frame or too few bytes for the header. A frame that
// passes may still be damaged; decoding says so.
Result<void> check_zstd_header(ByteSpan stored);

// One decoder context, reused by a thread that decodes block after block.
class ZstdDecoder {
 public:
  ZstdDecoder();
  ~ZstdDecoder();
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // Decodes the first frame of `stored` into `out`; bytes after that frame
  // are ignored. Returns the frame's full decoded length: when the frame holds
  // more than `out` can take, the length still counts every byte it decodes
  // to, while memory stays bounded.
  Result<uint64_t> decode(ByteSpan stored, std::span<uint8_t> out);

 private:
  Result<uint64_t> count(ByteSpan frame);
  void* dctx_;
};

// The same through a context of its own, for a single decode.
Result<uint64_t> decode_zstd_frame(ByteSpan stored, std::span<uint8_t> out);

struct ZstdFrameBytes {
  LargeBytes bytes;     // the decoded bytes, at most `expected` of them
  uint64_t length = 0;  // the frame's full decoded length, even past `expected`
};

// As decode_zstd_frame into a new buffer of `expected` bytes. The buffer is
// never larger than the frame can decode to, whatever `expected` claims.
Result<ZstdFrameBytes> decode_zstd_frame(ByteSpan stored, uint64_t expected);

// Decodes the first frame of `stored` whole into a new buffer; bytes after the
// frame are ignored. A frame header the decoder rejects fails with its own
// text unchanged; damaged or cut-short blocks fail with "decompressing: " and
// its text; a frame that decodes (or declares) more than `limit` bytes fails
// with "decompressing: the payload is larger than {limit} bytes" before the
// buffer grows past the limit.
Result<Bytes> decode_zstd_bounded(ByteSpan stored, uint64_t limit);

// The decoded size a frame header declares, when `stored` starts with a
// regular frame header that carries one.
std::optional<uint64_t> zstd_frame_content_size(ByteSpan stored);

// A streaming decoder writing one frame into a caller's buffer of its final size.
class ZstdStreamDecoder {
 public:
  explicit ZstdStreamDecoder(std::span<uint8_t> out);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  // Feeds the next stored bytes; `done()` is set once the frame ended (bytes
  // after it are not read).
  Result<void> feed(ByteSpan input);
  bool done() const { return done_; }
  // Fails with the decoder's text for a frame cut short.
  Result<void> finish() const;
  uint64_t decoded() const { return out_pos_; }

 private:
  void* dctx_;
  std::span<uint8_t> out_;
  uint64_t out_pos_ = 0;
  bool done_ = false;
};

// A streaming decoder handing one frame out a piece at a time, into whatever
// buffer the caller passes each time; the decoder keeps the window itself.
class ZstdPieceDecoder {
 public:
  ZstdPieceDecoder();
  ~ZstdPieceDecoder();
  ZstdPieceDecoder(const ZstdPieceDecoder&) = delete;
  ZstdPieceDecoder& operator=(const ZstdPieceDecoder&) = delete;

  // Decodes into `out` from `input`, starting at input_pos (advanced past
  // what was taken), until `out` is full, the input is used up or the frame
  // ends. Returns the bytes written to `out`.
  Result<size_t> decode(ByteSpan input, size_t& input_pos, std::span<uint8_t> out);
  bool done() const { return done_; }
  // Fails with the decoder's text for a frame cut short.
  Result<void> finish() const;

 private:
  void* dctx_;
  bool done_ = false;
};

}  // namespace qv::format
