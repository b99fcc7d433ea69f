// stdio streams as entries of nn::fs's open-file table, opened and read by
// fs's own calls, so a stream sees the package exactly as nn::fs ReadFile
// does and holds its host file from fopen to fclose.

#include "qv-boot/crt/stdio_streams.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "qv-boot/crt/numbers.h"
#include "qv-boot/fs/fs.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-core/bytes.h"
#include "qv-core/utf8.h"

namespace qv::boot::libc {
namespace {

using lift::Interpreter;

// Serves the guest's stdio calls for reading, with each FILE* a number that keys two host maps:
// the open-file table, which holds the file, and the run's values, which hold the position. fopen
// creates both entries and fclose erases both. In between, calls take a snapshot through
// lookup_stream, and fread and fseek write the new position back. Errors carry a message out of
// the call, while a missing file or a bad seek is reported the C way, through the return value and
// errno.
std::string position_key(uint64_t handle) { return fmt::format("filepos:{:x}", handle); }

Result<std::string> guest_text(const Interpreter& interp, uint64_t address) {
  const auto bytes = QV_TRY(guest_cstr_view(interp.machine.memory, address, kCStringBound));
  return utf8_lossy(bytes);
}

Result<uint64_t> fopen_body(Interpreter& interp) {
  const std::string path = QV_TRY(guest_text(interp, arg_u64(interp, 0)));
  const std::string mode = QV_TRY(guest_text(interp, arg_u64(interp, 1)));
  // Modes such as "r" and "rb" pass; a "+" anywhere, as in "r+", is refused before the path is
  // resolved.
  if (mode.find_first_of("+aw") != std::string::npos)
    return fail("fopen(\"{}\", \"{}\"): writing through stdio is not implemented", fs::shown(path), fs::shown(mode));
  const auto resolved = QV_TRY(fs::resolve_fs_path(host(interp).fs_mounts, path));
  QV_TRY(fs::check_handle_room(interp, "fopen"));
  // The host file is held from here to fclose, as nn::fs OpenFile holds it.
  auto opened = QV_TRY(fs::open_fs_file(interp, resolved, path, 1));
  // An empty result becomes a null FILE* with ENOENT, which C code can handle. Other failures have
  // already left through QV_TRY as errors.
  if (!opened) {
    QV_TRY(set_errno(interp, kEnoent));
    return 0;
  }
  // The counter is shared with nn::fs, so the base is added on top: a counter of 3 gives
  // 0xF100000004 and moves on to 4.
  const uint64_t handle = kStreamHandleBase + host(interp).fs_next_handle++;
  host(interp).fs_open_files[handle] = std::move(*opened);
  host(interp).values[position_key(handle)] = 0;
  return handle;
}

// Up to `limit` bytes at the stream position, straight into guest memory.
Result<uint64_t> read_bytes(Interpreter& interp, uint64_t handle, const StreamInfo& stream, uint64_t destination,
                            uint64_t limit) {
  if (!(stream.mode & 1)) return fail("fread {}: opened without read access", fs::shown(stream.path.string()));
  auto got = fs::read_fs_file_at(interp, handle, stream.position, destination, limit);
  if (!got) return fail("fread {}: {}", fs::shown(stream.path.string()), got.error().text());
  return *got;
}

// The stream's file length, read from the file it holds.
std::optional<uint64_t> stream_length(Interpreter& interp, uint64_t handle) {
  const auto* file = fs::find_open_file(interp, handle);
  return file ? fs::open_file_size(interp, *file) : std::nullopt;
}

Result<uint64_t> fread_body(Interpreter& interp) {
  const uint64_t destination = arg_u64(interp, 0), size = arg_u64(interp, 1), count = arg_u64(interp, 2);
  const uint64_t handle = arg_u64(interp, 3);
  const auto stream = QV_TRY(lookup_stream(interp, handle));
  uint64_t limit = 0;
  // A product past 64 bits, such as 2^33 items of 2^33 bytes, is raised to the maximum, since a
  // wrapped value could cut the read short; the file's length then bounds it.
  if (__builtin_mul_overflow(size, count, &limit)) limit = ~uint64_t{0};
  if (size == 0 || limit == 0) return 0;
  const std::string key = position_key(handle);
  if (size == 1) {
    // Every byte is a whole item: the reader's own clamp to the file's end suffices.
    const uint64_t got = QV_TRY(read_bytes(interp, handle, stream, destination, limit));
    host(interp).values[key] = stream.position + got;
    return got;
  }
  const auto length = stream_length(interp, handle);
  if (!length) return fail("fread {}: the file is no longer there", fs::shown(stream.path.string()));
  const uint64_t available = stream.position >= *length ? 0 : *length - stream.position;
  // Only whole items reach the guest, so the read stops at the last one.
  const uint64_t wanted = std::min(limit, available) / size * size;
  // Comes before the file read, so a destination outside guest memory ends the call with the
  // position unchanged.
  QV_TRY(guest_write_view(interp.machine.memory, destination, wanted));
  if (wanted == 0) return 0;
  const uint64_t got = QV_TRY(read_bytes(interp, handle, stream, destination, wanted));
  const uint64_t items = got / size;
  host(interp).values[key] = stream.position + items * size;
  return items;
}

Result<uint64_t> fseek_body(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  const auto offset = static_cast<int64_t>(arg_u64(interp, 1));
  const uint32_t whence = arg_u32(interp, 2);
  const auto stream = QV_TRY(lookup_stream(interp, handle));
  int64_t base = 0;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(stream.position); break;
    case 2: base = static_cast<int64_t>(std::min<uint64_t>(stream_length(interp, handle).value_or(0), INT64_MAX)); break;
    default: return c_int_result(-1).value;
  }
  int64_t position = 0;
  // A position past the end is accepted, and fread then finds nothing available. In a 100-byte
  // file, whence 2 with offset -10 gives 90, but -101 gives -1, which sets EINVAL and leaves the
  // stored position alone.
  if (__builtin_add_overflow(base, offset, &position) || position < 0) {
    QV_TRY(set_errno(interp, kEinval));
    return c_int_result(-1).value;
  }
  host(interp).values[position_key(handle)] = static_cast<uint64_t>(position);
  return 0;
}

Result<uint64_t> ftell_body(Interpreter& interp) {
  const auto stream = QV_TRY(lookup_stream(interp, arg_u64(interp, 0)));
  return stream.position;
}

Result<uint64_t> fclose_body(Interpreter& interp) {
  const uint64_t handle = arg_u64(interp, 0);
  host(interp).fs_open_files.erase(handle);
  host(interp).values.erase(position_key(handle));
  return 0;
}

}  // namespace

// The result is a copy, so a caller that moves the stream must store the new position under
// position_key itself. A handle in the table with no position entry reads as position 0.
Result<StreamInfo> lookup_stream(Interpreter& interp, uint64_t handle) {
  const auto* file = fs::find_open_file(interp, handle);
  if (!file) return fail("FILE* 0x{:x} is not open", handle);
  const auto& values = host(interp).values;
  const auto found = values.find(position_key(handle));
  return StreamInfo{file->path, found == values.end() ? 0 : found->second, file->mode};
}

namespace {

constexpr HleTableRow kStdioRows[] = {
    {"fopen", hle_handler<fopen_body>, "read-only stdio over the nn::fs mounts"},
    {"fread", hle_handler<fread_body>, "reads from the host file at the stream position"},
    {"fseek", hle_handler<fseek_body>, "SEEK_SET, SEEK_CUR, SEEK_END"},
    {"ftell", hle_handler<ftell_body>, "the stream position"},
    {"fclose", hle_handler<fclose_body>, "releases the stream"},
};

}  // namespace

}  // namespace qv::boot::libc

namespace qv::boot {

void register_stdio(HleRegistry& registry) { registry_add_rows(registry, libc::kStdioRows); }

}  // namespace qv::boot
