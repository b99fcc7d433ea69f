#pragma once
// Decoding the one Zstandard frame at the start of a stored block or file.

#include <cstdint>
#include <span>
#include <string>

#include "qv-core/bytes.h"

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
  Bytes bytes;  // the decoded bytes, at most `expected` of them
};

// As decode_zstd_frame into a new buffer of `expected` bytes. The buffer is
// never larger than the frame can decode to, whatever `expected` claims.
ZstdFrameBytes decode_zstd_frame(ByteSpan stored, uint64_t expected);

}  // namespace qv::format
