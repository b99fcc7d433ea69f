/*
 * Decodes a single Zstandard frame in several ways: into a caller's buffer, into a new buffer with
 * a size cap, or step by step as input arrives. The whole-buffer paths check the frame header
 * first, so a skippable frame is refused before decoding starts. The decoder classes create their
 * context in the constructor, which cannot report a failure, so a null context is reported by the
 * first decode or feed. The two streaming classes need a call to finish after the last input,
 * because running out of input midway is not an error to them.
 */
#include "qv-format/zstd_frame.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include <fmt/format.h>

namespace qv::format {

namespace {

// From a function's result code, and from a bare error code.
std::unexpected<Error> failure(size_t result) { return fail("{}", ZSTD_getErrorName(result)); }
std::unexpected<Error> failure(ZSTD_ErrorCode code) { return fail("{}", ZSTD_getErrorString(code)); }

ZSTD_DCtx* as_dctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }

// The first frame of `stored`, its header checked.
Result<ByteSpan> first_frame(ByteSpan stored) {
  // This has to come first, since ZSTD_findFrameCompressedSize also accepts skippable frames.
  QV_TRY(check_zstd_header(stored));
  const size_t frame_size = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frame_size)) return failure(frame_size);
  // Trimming matters because ZSTD_decompressDCtx treats its whole input as consecutive frames:
  // with a 600-byte frame in 1000 stored bytes, it would try to decode the other 400 too.
  return stored.first(frame_size);
}

}  // namespace

Result<void> check_zstd_header(ByteSpan stored) {
  ZSTD_frameHeader fh;
  const size_t hr = ZSTD_getFrameHeader(&fh, stored.data(), stored.size());
  if (ZSTD_isError(hr)) return failure(hr);
  // A result that is not an error but above zero is the number of bytes the header needs, so the
  // input is too short. Error codes are nonzero as well, hence the order of the two tests.
  if (hr != 0) return failure(ZSTD_error_srcSize_wrong);
  if (fh.frameType == ZSTD_skippableFrame) return failure(ZSTD_error_prefix_unknown);
  return {};
}

ZstdDecoder::ZstdDecoder() : dctx_(ZSTD_createDCtx()) {}
ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(as_dctx(dctx_)); }

// The decoded length of a frame too large for its destination, counted by
// streaming it through a small buffer.
Result<uint64_t> ZstdDecoder::count(ByteSpan frame) {
  ZSTD_DCtx* d = as_dctx(dctx_);
  // The failed one-shot decode came through this same context; the reset makes streaming begin at
  // a new frame and keeps the parameters.
  ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
  std::vector<uint8_t> scratch(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  uint64_t total = 0;
  for (;;) {
    // The scratch buffer is overwritten each round and only its fill is added up: rounds of 128,
    // 128 and 44 KiB give 300 KiB.
    ZSTD_outBuffer o{scratch.data(), scratch.size(), 0};
    const size_t r = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(r)) return failure(r);
    total += o.pos;
    if (r == 0) return total;
    // Room left in the output means the decoder has nothing more to flush, so with the input used
    // up the frame can never end. A full output proves nothing and gets another round.
    if (in.pos == in.size && o.pos < o.size) return failure(ZSTD_error_srcSize_wrong);
  }
}

Result<uint64_t> ZstdDecoder::decode(ByteSpan stored, std::span<uint8_t> out) {
  const ByteSpan frame = QV_TRY(first_frame(stored));
  if (!dctx_) return fail("out of memory");
  const size_t n = ZSTD_decompressDCtx(as_dctx(dctx_), out.data(), out.size(), frame.data(), frame.size());
  if (!ZSTD_isError(n)) return n;
  // The frame is decoded a second time just to measure it. Callers must compare the result with
  // out.size(): a 150-byte frame and a 100-byte `out` return 150, not an error.
  if (ZSTD_getErrorCode(n) == ZSTD_error_dstSize_tooSmall) return count(frame);
  return failure(n);
}

Result<uint64_t> decode_zstd_frame(ByteSpan stored, std::span<uint8_t> out) { return ZstdDecoder().decode(stored, out); }

Result<ZstdFrameBytes> decode_zstd_frame(ByteSpan stored, uint64_t expected) {
  const ByteSpan frame = QV_TRY(first_frame(stored));
  // The frame's own bound (its content size, or its blocks' maximum) caps the buffer.
  const unsigned long long bound = ZSTD_decompressBound(frame.data(), frame.size());
  // The error value is a huge number, so without this test the minimum below would simply pick
  // `expected`.
  if (bound == ZSTD_CONTENTSIZE_ERROR) return failure(ZSTD_error_corruption_detected);
  const uint64_t capacity = std::min<uint64_t>(expected, bound);
  ZstdFrameBytes out;
  try {
    out.bytes.resize(capacity);
  } catch (const std::bad_alloc&) {
    return fail("{} bytes do not fit in memory", capacity);
  }
  out.length = QV_TRY(decode_zstd_frame(frame, out.bytes));
  // Cuts the buffer when the frame was shorter than its bound. With `expected` 100, a 150-byte
  // frame leaves 100 bytes and length 150, while a 60-byte frame leaves 60 and 60.
  out.bytes.resize(std::min<uint64_t>(out.length, capacity));
  return out;
}

Result<Bytes> decode_zstd_bounded(ByteSpan stored, uint64_t limit) {
  QV_TRY(check_zstd_header(stored));
  const auto too_large = [limit] { return fail("decompressing: the payload is larger than {} bytes", limit); };
  const auto declared = zstd_frame_content_size(stored);
  if (declared && *declared > limit) return too_large();
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return fail("out of memory");
  Bytes out;
  try {
    // A declared size is only a claim: start from it (bounded) and grow as the blocks deliver.
    out.resize(std::min<uint64_t>(std::max<uint64_t>(declared.value_or(0), ZSTD_DStreamOutSize()), limit + 1));
  } catch (const std::bad_alloc&) {
    return fail("decompressing: out of memory");
  }
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      // One byte past the limit is room enough to tell that the frame holds more.
      if (out.size() > limit) return too_large();
      try {
        // With a limit of 300 KiB and no declared size, the buffer goes from 128 to 256 KiB and
        // then to 300 KiB plus one byte. It may move as it grows, which is fine here: the decoder
        // keeps its own window, and the output descriptor is rebuilt each round.
        out.resize(std::min<uint64_t>(uint64_t{out.size()} * 2, limit + 1));
      } catch (const std::bad_alloc&) {
        return fail("decompressing: out of memory");
      }
    }
    ZSTD_outBuffer o{out.data(), out.size(), used};
    const size_t r = ZSTD_decompressStream(d.get(), &o, &in);
    used = o.pos;
    if (ZSTD_isError(r)) return fail("decompressing: {}", ZSTD_getErrorName(r));
    // Tested before the end of the frame, because a frame of exactly limit + 1 bytes can finish in
    // the same round that crosses the limit.
    if (used > limit) return too_large();
    if (r == 0) break;
    // Every input byte taken and room left over: the frame was cut short.
    if (in.pos == in.size && o.pos < o.size) return fail("decompressing: {}", ZSTD_getErrorString(ZSTD_error_srcSize_wrong));
  }
  out.resize(used);
  out.shrink_to_fit();
  return out;
}

std::optional<uint64_t> zstd_frame_content_size(ByteSpan stored) {
  ZSTD_frameHeader fh;
  // For a skippable frame the size field holds the length of the skipped data, so the type is
  // tested too. A declared size of 0 is returned as 0, distinct from no size.
  if (ZSTD_getFrameHeader(&fh, stored.data(), stored.size()) != 0 || fh.frameType != ZSTD_frame ||
      fh.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
    return std::nullopt;
  return fh.frameContentSize;
}

ZstdStreamDecoder::ZstdStreamDecoder(std::span<uint8_t> out) : dctx_(ZSTD_createDCtx()), out_(out) {
  // In this mode the decoder uses `out` itself as its window, so the caller must keep the buffer
  // in place and unmodified until the frame ends.
  if (dctx_) ZSTD_DCtx_setParameter(as_dctx(dctx_), ZSTD_d_stableOutBuffer, 1);
}

ZstdStreamDecoder::~ZstdStreamDecoder() { ZSTD_freeDCtx(as_dctx(dctx_)); }

Result<void> ZstdStreamDecoder::finish() const {
  if (done_) return {};
  return failure(ZSTD_error_srcSize_wrong);
}

Result<void> ZstdStreamDecoder::feed(ByteSpan input) {
  if (!dctx_) return fail("out of memory");
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  // The whole destination every time, as the stable-buffer mode requires.
  ZSTD_outBuffer o{out_.data(), out_.size(), out_pos_};
  while (!done_ && in.pos < in.size) {
    const size_t r = ZSTD_decompressStream(as_dctx(dctx_), &o, &in);
    out_pos_ = o.pos;
    if (ZSTD_isError(r)) return failure(r);
    // The end of the frame is tested first, so a frame that exactly fills the buffer succeeds.
    if (r == 0)
      done_ = true;
    else if (o.pos == o.size && in.pos < in.size)
      return failure(ZSTD_error_dstSize_tooSmall);
  }
  return {};
}

ZstdPieceDecoder::ZstdPieceDecoder() : dctx_(ZSTD_createDCtx()) {}
ZstdPieceDecoder::~ZstdPieceDecoder() { ZSTD_freeDCtx(as_dctx(dctx_)); }

Result<void> ZstdPieceDecoder::finish() const {
  if (done_) return {};
  return failure(ZSTD_error_srcSize_wrong);
}

Result<size_t> ZstdPieceDecoder::decode(ByteSpan input, size_t& input_pos, std::span<uint8_t> out) {
  if (!dctx_) return fail("out of memory");
  ZSTD_inBuffer in{input.data(), input.size(), input_pos};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  while (!done_ && in.pos < in.size && o.pos < o.size) {
    const size_t r = ZSTD_decompressStream(as_dctx(dctx_), &o, &in);
    if (ZSTD_isError(r)) return failure(r);
    if (r == 0) done_ = true;
  }
  // The decoder may still hold bytes of a frame whose input is all taken.
  while (!done_ && in.pos == in.size && o.pos < o.size) {
    // No input is left here, so a round can only flush; one that writes nothing ends the loop
    // instead of spinning. If 100 KiB are pending and `out` takes 64 KiB, the next call writes the
    // remaining 36 KiB from here.
    const size_t before = o.pos;
    const size_t r = ZSTD_decompressStream(as_dctx(dctx_), &o, &in);
    if (ZSTD_isError(r)) return failure(r);
    if (r == 0) done_ = true;
    if (o.pos == before) break;
  }
  // Reached only on success; after an error the caller's position is unchanged.
  input_pos = in.pos;
  return o.pos;
}

}  // namespace qv::format
