// nn::vi and nv start-up handlers, and the output size they report.

#include "qv-boot/nvn/display.h"

#include <fmt/format.h>

#include <array>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/nvn.h"

namespace qv::boot {

// ---- The output size ------------------------------------------------------------------

namespace {

// Unicode White_Space, as UTF-8 sequences.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\u0085",       "\u00A0",       "\u1680",       "\u2000",       "\u2001",       "\u2002",
    "\u2003",       "\u2004",       "\u2005",       "\u2006",       "\u2007",       "\u2008",
    "\u2009",       "\u200A",       "\u2028",       "\u2029",       "\u202F",       "\u205F",
    "\u3000"};

// Passes repeat until one removes nothing, because a single pass tries the sequences in table
// order. With a space and then a tab in front, the first pass tests the tab too early and removes
// only the space; the second removes the tab.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (auto space : kWhiteSpace) {
      // Removing the sequence's full size keeps multi-byte spaces whole, so no stray UTF-8 byte is
      // left for the digit check to reject.
      if (text.starts_with(space)) text.remove_prefix(space.size()), trimmed = true;
      if (text.ends_with(space)) text.remove_suffix(space.size()), trimmed = true;
    }
  }
  return text;
}

// Accepts surrounding white space, one leading plus sign and decimal digits, nothing else. " +1920
// " gives 1920, while "+", "-5" and "19 20" give no value. Zero is accepted.
std::optional<uint32_t> read_dimension(std::string_view text) {
  text = trim_white_space(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit bounds the value before the next multiplication, so the 64-bit sum
    // cannot overflow however long the text is. 4294967295 passes and 4294967296 is refused.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Either both dimensions come from the text or the default OutputSize is returned; one good half
// is never kept. "1280x720" gives 1280 by 720, and "1280x" gives the default.
OutputSize parse_output_resolution(std::string_view text) {
  constexpr std::string_view kTimes = "\u00D7";
  const size_t x = text.find('x'), times = text.find(kTimes);
  if (x == std::string_view::npos && times == std::string_view::npos) return {};
  // A separator that was not found has position npos, the largest size_t, so it loses the
  // comparison and the one present is used. If both occur, the earlier one splits the text.
  const bool at_x = x < times;
  const size_t at = at_x ? x : times;
  const auto width = read_dimension(text.substr(0, at));
  // The multiplication sign takes two bytes in UTF-8, so its whole length is skipped. Any further
  // separator stays in the height text and makes it invalid.
  const auto height = read_dimension(text.substr(at + (at_x ? 1 : kTimes.size())));
  if (!width || !height) return {};
  return {*width, *height};
}

// ---- Handlers ---------------------------------------------------------------------------

namespace {

// The handle is a template argument because hle_handler takes the function itself as one, leaving
// no place for a run-time value. The display and native window rows each use their own instance.
template <uint64_t Handle>
Result<uint64_t> write_handle(lift::Interpreter& interp) {
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), Handle));
  return 0;
}

// Separate from write_handle only for the log line, which is added once the handle has been
// written.
Result<uint64_t> create_layer(lift::Interpreter& interp) {
  QV_TRY(write_guest_u64(interp.machine.memory, arg_u64(interp, 0), kLayerHandle));
  host(interp).host_log.push_back("gfx: nn::vi layer created");
  return 0;
}

Result<uint64_t> query_max_resolution(lift::Interpreter& interp) {
  const auto setting = host(interp).settings.find("resolution");
  // The setting is parsed anew on each call. A missing setting and an unreadable one both end in
  // the default size.
  const OutputSize size = setting == host(interp).settings.end() ? OutputSize{} : parse_output_resolution(setting->second);
  std::array<uint8_t, 8> bytes{};
  // Lays out width and then height as little-endian words whatever the host's byte order: 1920, or
  // 0x780, becomes 80 07 00 00.
  for (unsigned i = 0; i < 4; ++i) {
    bytes[i] = static_cast<uint8_t>(size.width >> (8 * i));
    bytes[4 + i] = static_cast<uint8_t>(size.height >> (8 * i));
  }
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), bytes));
  return 0;
}

// The three outputs differ in width: one byte at x0, four at x1 and two at x2. The last two are
// skipped when null.
Result<uint64_t> query_hdr_status(lift::Interpreter& interp) {
  auto& memory = interp.machine.memory;
  static constexpr std::array<uint8_t, 1> kFalse{0};
  QV_TRY(write_guest_bytes(memory, arg_u64(interp, 0), kFalse));
  if (const uint64_t format = arg_u64(interp, 1)) QV_TRY(write_guest_u32(memory, format, 0));
  if (const uint64_t value = arg_u64(interp, 2)) {
    static constexpr std::array<uint8_t, 2> kZero{0, 0};
    QV_TRY(write_guest_bytes(memory, value, kZero));
  }
  return 0;
}

Result<uint64_t> query_paper_white(lift::Interpreter& interp) {
  // A 16-bit little-endian value; 203 fits in the low byte, so the high byte is 0.
  static constexpr std::array<uint8_t, 2> kSdrWhite{203, 0};  // nits
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), kSdrWhite));
  return 0;
}

// Only the address and size are noted; the region itself is not read or written here. The logged
// KiB figure is rounded down.
void initialize_graphics(HleResult& result, lift::Interpreter& interp) {
  auto& values = host(interp).values;
  values["nv.memory"] = arg_u64(interp, 0);
  values["nv.memory_size"] = arg_u64(interp, 1);
  host(interp).host_log.push_back(
      fmt::format("gfx: nv::InitializeGraphics with {} KiB of driver memory", arg_u64(interp, 1) / 1024));
  result = HleResult::Ok{0};
}

// Keeps the four arguments as plain numbers; none of the functions is called here. A later call
// replaces the earlier set.
void set_graphics_allocator(HleResult& result, lift::Interpreter& interp) {
  auto& values = host(interp).values;
  values["nv.alloc"] = arg_u64(interp, 0);
  values["nv.free"] = arg_u64(interp, 1);
  values["nv.realloc"] = arg_u64(interp, 2);
  values["nv.user"] = arg_u64(interp, 3);
  result = HleResult::Ok{0};
}

constexpr std::string_view kSdrMetadata = "HDR metadata has no effect on SDR output";

// Handlers that return a Result are wrapped in hle_handler, while those that fill an HleResult
// themselves are listed directly. The mangled names are lookup keys and must match the game's
// symbols exactly.
constexpr HleTableRow kViRows[] = {
    {"_ZN2nv20SetGraphicsAllocatorEPFPvmmS0_EPFvS0_S0_EPFS0_S0_mS0_ES0_", set_graphics_allocator,
     "recorded; the host driver does not allocate guest memory"},
    {"_ZN2nv18InitializeGraphicsEPvm", initialize_graphics, "the driver region is recorded and left to the game"},
    {"nvnBootstrapLoader", hle_handler<nvn_bootstrap_loader>, "returns a host function per NVN entry point"},
    {"nvn:nvnDeviceGetProcAddress", hle_handler<nvn_device_get_proc_address>, "returns a host function per NVN procedure name"},
    {"_ZN2nn2vi10InitializeEv", hle_return_zero, "one display and one layer, owned by the host window"},
    {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", hle_handler<write_handle<kDefaultDisplayHandle>>,
     "the host's single display"},
    {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", hle_handler<create_layer>, "the host window's single layer"},
    {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", hle_handler<write_handle<kNativeWindowHandle>>,
     "a handle the NVN window binds to"},
    {"_ZN2nn2vi31QueryDisplayBufferMaxResolutionEPNS0_19BufferMaxResolutionEPKNS0_7DisplayE",
     hle_handler<query_max_resolution>, "the launcher's output size, default 1920x1080"},
    {"_ZN2nn2vi21QueryDisplayHdrStatusEPbPNS0_15HdrOutputFormatEPtPKNS0_7DisplayE", hle_handler<query_hdr_status>,
     "SDR output"},
    {"_ZN2nn2vi25QueryDisplayHdrPaperWhiteEPtPKNS0_7DisplayE", hle_handler<query_paper_white>,
     "SDR reference white, 203 nits"},
    {"_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", hle_return_zero, kSdrMetadata},
    {"_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", hle_return_zero, kSdrMetadata},
    {"_ZN2nn2vi35SetLayerNextHdrContentGamutMetadataEPNS0_5LayerENS0_15HdrContentGamutE", hle_return_zero,
     kSdrMetadata},
};

}  // namespace

// A new handler for this group needs only a row in kViRows.
void register_vi(HleRegistry& registry) { registry_add_rows(registry, kViRows); }

}  // namespace qv::boot
