#include "qv-format/zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <vector>

namespace qv::format {

namespace {

struct DctxDeleter {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One decoder context per thread: reads on several threads never share one.
ZSTD_DCtx* thread_dctx() {
  thread_local std::unique_ptr<ZSTD_DCtx, DctxDeleter> dctx(ZSTD_createDCtx());
  return dctx.get();
}

// From a function's result code, and from a bare error code.
ZstdFrameResult failure(ZstdFrameResult::Status status, size_t result) {
  return {status, 0, ZSTD_getErrorName(result)};
}
ZstdFrameResult failure(ZstdFrameResult::Status status, ZSTD_ErrorCode code) {
  return {status, 0, ZSTD_getErrorString(code)};
}

// The decoded length of a frame too large for its destination, counted by
// streaming it through a small buffer.
ZstdFrameResult count_frame(ByteSpan frame) {
  ZSTD_DCtx* d = thread_dctx();
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::vector<uint8_t> scratch(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  uint64_t total = 0;
  for (;;) {
    ZSTD_outBuffer o{scratch.data(), scratch.size(), 0};
    const size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) return failure(ZstdFrameResult::Status::BadFrame, r);
    total += o.pos;
    if (r == 0) return {ZstdFrameResult::Status::Ok, total, {}};
    if (in.pos == in.size && o.pos < o.size) return failure(ZstdFrameResult::Status::BadFrame, ZSTD_error_srcSize_wrong);
  }
}

// The first frame of `stored`, or the failure that says why there is none.
ZstdFrameResult find_frame(ByteSpan stored, ByteSpan& frame) {
  ZSTD_frameHeader fh;
  const size_t hr = ZSTD_getFrameHeader(&fh, stored.data(), stored.size());
  if (ZSTD_isError(hr)) return failure(ZstdFrameResult::Status::BadHeader, hr);
  if (hr != 0) return failure(ZstdFrameResult::Status::BadHeader, ZSTD_error_srcSize_wrong);
  if (fh.frameType == ZSTD_skippableFrame) return failure(ZstdFrameResult::Status::BadHeader, ZSTD_error_prefix_unknown);

  const size_t frame_size = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frame_size)) return failure(ZstdFrameResult::Status::BadFrame, frame_size);
  frame = stored.first(frame_size);
  return {};
}

}  // namespace

ZstdFrameResult decode_zstd_frame(ByteSpan stored, std::span<uint8_t> out) {
  ByteSpan frame;
  if (auto r = find_frame(stored, frame); r.status != ZstdFrameResult::Status::Ok) return r;
  ZSTD_DCtx* d = thread_dctx();
  if (!d) return {ZstdFrameResult::Status::BadFrame, 0, "out of memory"};
  const size_t n = ZSTD_decompressDCtx(d, out.data(), out.size(), frame.data(), frame.size());
  if (!ZSTD_isError(n)) return {ZstdFrameResult::Status::Ok, n, {}};
  if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return count_frame(frame);
  return failure(ZstdFrameResult::Status::BadFrame, n);
}

ZstdFrameBytes decode_zstd_frame(ByteSpan stored, uint64_t expected) {
  ZstdFrameBytes out;
  ByteSpan frame;
  out.result = find_frame(stored, frame);
  if (out.result.status != ZstdFrameResult::Status::Ok) return out;
  // The frame's own bound (its content size, or its blocks' maximum) caps the buffer.
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  if (bound == ZSTD_CONTENTSIZE_ERROR) {
    out.result = failure(ZstdFrameResult::Status::BadFrame, ZSTD_error_corruption_detected);
    return out;
  }
  const uint64_t capacity = std::min<uint64_t>(expected, bound);
  try {
    out.bytes.resize(capacity);
  } catch (const std::bad_alloc&) {
    out.result = {ZstdFrameResult::Status::BadFrame, 0, fmt::format("{} bytes do not fit in memory", capacity)};
    return out;
  }
  out.result = decode_zstd_frame(frame, out.bytes);
  out.bytes.resize(std::min<uint64_t>(out.result.length, capacity));
  return out;
}

std::optional<uint64_t> zstd_frame_content_size(ByteSpan stored) {
  ZSTD_frameHeader fh;
  if (ZSTD_getFrameHeader(&fh, stored.data(), stored.size()) != 0 || fh.frameType != ZSTD_frame ||
      fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    return std::nullopt;
  return fh.frameContentSize;
}

ZstdStreamDecoder::ZstdStreamDecoder(std::span<uint8_t> out) : dctx_(ZSTD_createDCtx()), out_(out) {
  if (dctx_) ZSTD_DCtx_setParameter(static_cast<ZSTD_DCtx*>(dctx_), ZSTD_d_stableOutBuffer, 1);
}

ZstdStreamDecoder::~ZstdStreamDecoder() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

ZstdFrameResult ZstdStreamDecoder::finish() const {
  if (done_) return {ZstdFrameResult::Status::Ok, out_pos_, {}};
  return failure(ZstdFrameResult::Status::BadFrame, ZSTD_error_srcSize_wrong);
}

ZstdFrameResult ZstdStreamDecoder::feed(ByteSpan input) {
  if (!dctx_) return {ZstdFrameResult::Status::BadFrame, 0, "out of memory"};
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // The whole destination every time, as the stable-buffer mode requires.
  ZSTD_outBuffer o{out_.data(), out_.size(), out_pos_};
  while (!done_ && in.pos < in.size) {
    const size_t r = ZSTD_decompressStream(static_cast<ZSTD_DCtx*>(dctx_), &o, &in);
    out_pos_ = o.pos;
    if (ZSTD_isError(r)) return failure(ZstdFrameResult::Status::BadFrame, r);
    if (r == 0) done_ = true;
    else if (o.pos == o.size && in.pos < in.size) return failure(ZstdFrameResult::Status::BadFrame, ZSTD_error_dstSize_tooSmall);
  }
  return {ZstdFrameResult::Status::Ok, out_pos_, {}};
}

}  // namespace qv::format
