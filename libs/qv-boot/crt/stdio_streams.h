#pragma once
// Read-only C stdio over the nn::fs mounts. A FILE* is a handle in nn::fs's
// open-file table (0xF100000001 plus the shared counter), never a guest
// address; its position lives in the run's values under "filepos:{handle}".
// Files inside a .nup RomFS are read in place like nn::fs reads them.

#include <cstdint>
#include <filesystem>

#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot::libc {

inline constexpr uint64_t kStreamHandleBase = 0xF100000001;

struct StreamInfo {
  std::filesystem::path path;
  uint64_t position = 0;
  int32_t mode = 0;  // as the open-file table holds it: 1 for a stream
};
// The open stream's host path and position, or "FILE* 0x{} is not open".
Result<StreamInfo> lookup_stream(lift::Interpreter& interp, uint64_t handle);

}  // namespace qv::boot::libc
