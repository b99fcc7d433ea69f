#pragma once
// Decoding the one Zstandard frame at the start of a stored block or file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "qv-core/bytes.h"
#include "qv-core/large_buffer.h"

namespace qv::format {

struct ZstdFrameResult {
  enum class Status : uint8_t {
    Ok,          // `length` bytes decoded
    BadHeader,   // no frame header: wrong magic, skippable frame, too short
    BadFrame,    // the frame is damaged
  };
  Status status = Status::Ok;
  uint64_t length = 0;  // the frame's full decoded length, even past `out`
  std::string message;  // the decoder's text when not Ok
};

// Decodes the first frame of `stored` into `out`; bytes after that frame are
// ignored. When the frame holds more than `out` can take, `length` still
// counts every byte it decodes to, while memory stays bounded.
ZstdFrameResult decode_zstd_frame(ByteSpan stored, std::span<uint8_t> out);

struct ZstdFrameBytes {
  ZstdFrameResult result;
  LargeBytes bytes;  // the decoded bytes, at most `expected` of them
};

// As decode_zstd_frame into a new buffer of `expected` bytes. The buffer is
// never larger than the frame can decode to, whatever `expected` claims.
ZstdFrameBytes decode_zstd_frame(ByteSpan stored, uint64_t expected);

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

  // Feeds the next stored bytes. Returns Ok while more is wanted; `done()` is
  // set once the frame ended (bytes after it are not read).
  ZstdFrameResult feed(ByteSpan input);
  bool done() const { return done_; }
  // Ok when the frame ended, else the decoder's text for a frame cut short.
  ZstdFrameResult finish() const;
  uint64_t decoded() const { return out_pos_; }

 private:
  void* dctx_;
  std::span<uint8_t> out_;
  uint64_t out_pos_ = 0;
  bool done_ = false;
};

}  // namespace qv::format
