// NVN windows and frame presentation.
//
// Sections: state access; windows; acquiring and presenting; the entry points
// and the registrar.

#include "qv-boot/nvn/win.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/nvn.h"
#include "qv-boot/nvn/tex.h"

namespace qv::boot {

namespace {

// ---- State access -----------------------------------------------------------------------------
// Each family's record is taken alone: the extension lock is not recursive,
// so texture reads and sync updates happen between these calls, never inside.

template <typename Work>
decltype(auto) with_windows(lift::Interpreter& interp, Work&& work) {
  // The lock is held while `work` runs, so `work` must not enter another family's record.
  return with_family_state<NvnWindowState>(interp, std::forward<Work>(work));
}

// Same rule for the game window's record. It is a separate family, so window lookups and display
// updates are two accesses, one after the other.
template <typename Work>
decltype(auto) with_game_window(lift::Interpreter& interp, Work&& work) {
  return with_family_state<GameWindowState>(interp, std::forward<Work>(work));
}

constexpr uint32_t kMaxWindowTextures = 16;
// The size the host window opens at. Each picture is presented with its own width and height, so
// the two need not match.
constexpr uint32_t kGameWindowWidth = 1280, kGameWindowHeight = 720;
constexpr uint64_t kFramesPerCountLine = 300;

// Shared by `on_window` and by the two procs that look windows up themselves, so the text is the
// same for each.
std::unexpected<Error> never_initialized(std::string_view proc, uint64_t window) {
  return fail("{} on window {:#x}, which was never initialized", proc, window);
}

// `work(NvnWindow&)` on the window in x0, or the shared text naming the called proc.
template <typename Work>
Result<uint64_t> on_window(lift::Interpreter& interp, Work&& work) {
  const uint64_t address = arg_u64(interp, 0);
  // An empty answer means the address is unknown. The error text is built only after the record is
  // released, and `work` runs at most once, with the lock held.
  const auto answer = with_windows(interp, [&](NvnWindowState& state) -> std::optional<uint64_t> {
    const auto found = state.windows.find(address);
    if (found == state.windows.end()) return std::nullopt;
    return work(found->second);
  });
  if (!answer) return never_initialized(nvn_proc_name_view(interp), address);
  return *answer;
}

// ---- Windows ----------------------------------------------------------------------------------

Result<uint64_t> window_initialize(lift::Interpreter& interp) {
  // Checks all it needs before storing anything, so a refused call leaves an earlier record at
  // this address as it was.
  const uint64_t window = arg_u64(interp, 0), builder = arg_u64(interp, 1);
  const auto set_textures = recorded_setter_args(interp, builder, "nvnWindowBuilderSetTextures");
  if (!set_textures) return fail("nvnWindowInitialize with no textures set");
  // Only the low 32 bits count, read as unsigned: a count of -1 becomes 0xffffffff and is refused
  // by the range check below.
  const auto count = static_cast<uint32_t>((*set_textures)[0]);
  if (count < 1 || count > kMaxWindowTextures) return fail("nvnWindowInitialize with {} textures", count);
  // The array holds one 8-byte address per texture, so 3 textures need 24 readable bytes. The
  // addresses are copied into the record, which then no longer depends on the game's array.
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, (*set_textures)[1], uint64_t{count} * 8));
  NvnWindow record;
  record.textures.resize(count);
  std::memcpy(record.textures.data(), bytes.data(), uint64_t{count} * 8);
  // The interval and the native window are optional. Without a recorded setter the defaults of
  // `NvnWindow` stand: interval 1, handle 0.
  if (const auto interval = recorded_setter_args(interp, builder, "nvnWindowBuilderSetPresentInterval"))
    record.present_interval = static_cast<uint32_t>((*interval)[0]);
  if (const auto native = recorded_setter_args(interp, builder, "nvnWindowBuilderSetNativeWindow"))
    record.native_window = (*native)[0];
  // The first texture stands for the whole window.
  const auto first = texture_record(interp, record.textures[0]);
  // The texture was looked up before `with_windows` is entered, because the texture family takes
  // the same non-recursive lock.
  if (!first) return fail("nvnWindowInitialize: texture {:#x} was never initialized", record.textures[0]);
  host(interp).host_log.push_back(
      fmt::format("gfx: window {:#x}: {} textures of {}x{}, format {:#x}, present interval {}", window, count,
                  first->width, first->height, first->format, record.present_interval));
  // Until the game sets a crop, it covers the whole first texture: 1920x1080 gives {0, 0, 1920,
  // 1080}.
  record.crop = {0, 0, static_cast<int32_t>(first->width), static_cast<int32_t>(first->height)};
  record.active_textures = count;
  // Replaces any record already at this address, so initializing again restarts the acquire cursor
  // and the window's present count. The run's total is kept elsewhere and goes on.
  with_windows(interp, [&](NvnWindowState& state) { state.windows[window] = std::move(record); });
  return 1;
}

Result<uint64_t> window_finalize(lift::Interpreter& interp) {
  // Erasing an unknown address does nothing, so finalizing twice succeeds, whereas the getters and
  // setters fail on such a window.
  with_windows(interp, [&](NvnWindowState& state) { state.windows.erase(arg_u64(interp, 0)); });
  return 0;
}

Result<uint64_t> get_present_interval(lift::Interpreter& interp) {
  return on_window(interp, [](NvnWindow& w) -> uint64_t { return w.present_interval; });
}

Result<uint64_t> set_present_interval(lift::Interpreter& interp) {
  return on_window(interp, [&](NvnWindow& w) -> uint64_t {
    w.present_interval = arg_u32(interp, 1);
    return 0;
  });
}

Result<uint64_t> get_acquire_timeout(lift::Interpreter& interp) {
  // Reported only: `acquire_texture` hands out a texture at once and does not consult the timeout.
  return on_window(interp, [](NvnWindow& w) { return w.acquire_timeout; });
}

Result<uint64_t> set_acquire_timeout(lift::Interpreter& interp) {
  return on_window(interp, [&](NvnWindow& w) -> uint64_t {
    w.acquire_timeout = arg_u64(interp, 1);
    return 0;
  });
}

Result<uint64_t> set_crop(lift::Interpreter& interp) {
  return on_window(interp, [&](NvnWindow& w) -> uint64_t {
    // Stored as given, signed and without clamping to the texture, so `get_crop` returns exactly
    // these four values.
    w.crop = {arg_i32(interp, 1), arg_i32(interp, 2), arg_i32(interp, 3), arg_i32(interp, 4)};
    return 0;
  });
}

Result<uint64_t> get_crop(lift::Interpreter& interp) {
  NvnCrop crop;
  // The crop is copied out under the lock and written to the guest after it. An unknown window
  // returns here, before guest memory is touched.
  QV_TRY(on_window(interp, [&](NvnWindow& w) -> uint64_t {
    crop = w.crop;
    return 0;
  }));
  // The guest receives four consecutive 32-bit integers, so the width sits at byte 8 and the
  // height at byte 12.
  const std::array<int32_t, 4> words{crop.x, crop.y, crop.width, crop.height};
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), words.data(), bytes.size());
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 1), bytes));
  return 0;
}

Result<uint64_t> set_num_active_textures(lift::Interpreter& interp) {
  return on_window(interp, [&](NvnWindow& w) -> uint64_t {
    // With 3 textures, 0 becomes 1, 2 stays 2 and 9 becomes 3. The clamp needs an upper bound of
    // at least 1, which holds because `window_initialize` refuses an empty texture list.
    w.active_textures = std::clamp<uint32_t>(arg_u32(interp, 1), 1, static_cast<uint32_t>(w.textures.size()));
    return 0;
  });
}

Result<uint64_t> get_num_active_textures(lift::Interpreter& interp) {
  return on_window(interp, [](NvnWindow& w) -> uint64_t { return w.active_textures; });
}

Result<uint64_t> get_num_textures(lift::Interpreter& interp) {
  // The full count given at initialization, which lowering the active count does not change.
  return on_window(interp, [](NvnWindow& w) -> uint64_t { return w.textures.size(); });
}

Result<uint64_t> get_native_window(lift::Interpreter& interp) {
  return on_window(interp, [](NvnWindow& w) { return w.native_window; });
}

// ---- Acquiring and presenting -------------------------------------------------------------------

Result<uint64_t> acquire_texture(lift::Interpreter& interp) {
  const uint64_t window = arg_u64(interp, 0), sync = arg_u64(interp, 1), out = arg_u64(interp, 2);
  // Picks the index and advances the cursor in one access, so two acquires cannot be given the
  // same turn.
  const auto index = with_windows(interp, [&](NvnWindowState& state) -> std::optional<uint32_t> {
    const auto found = state.windows.find(window);
    if (found == state.windows.end()) return std::nullopt;
    NvnWindow& w = found->second;
    const uint32_t n = std::max(w.active_textures, 1u);
    // The cursor may lie past the end after the active count was lowered: with cursor 2 and 2
    // active textures, 2 % 2 hands out texture 0 and the cursor moves to 1. Three active textures
    // go 0, 1, 2, 0.
    const uint32_t next = w.acquire_cursor % n;
    w.acquire_cursor = next + 1 == n ? 0 : next + 1;
    return next;
  });
  // Leaves before the sync and the output word are touched.
  if (!index) return never_initialized("nvnWindowAcquireTexture", window);
  // The texture is free at once: a wait on the sync succeeds without blocking.
  with_family_state<NvnMemoryState>(interp, [&](NvnMemoryState& state) { state.syncs[sync] = true; });
  QV_TRY(write_guest_u32(interp.machine.memory, out, *index));
  return 0;
}

// Shows one read-back frame in the game window, opening it first when needed.
// Runs under the extension lock, which nothing below reaches for.
void show_frame(lift::Interpreter& interp, GameWindowState& game, const Result<WindowPicture>& picture) {
  auto& log = host(interp).host_log;
  // Setting `failure` makes `display_wanted` answer false from then on, which is why the message
  // is logged only once. The text is logged before it is moved away.
  const auto cannot_show = [&](std::string text) {
    log.push_back(fmt::format("gfx: the game's frames cannot be shown: {}", text));
    game.failure = std::move(text);
  };
  if (!picture) return cannot_show(picture.error().text());
  // Opened only once a picture has been read, so a run whose first read fails never shows an empty
  // window.
  if (!game.presenter) {
    auto opened = gfx::Presenter::open_window(game.title, kGameWindowWidth, kGameWindowHeight);
    if (!opened) return cannot_show(opened.error().text());
    game.presenter.emplace(std::move(*opened));
  }
  // Three outcomes: an error ends display for the run, true means the frame was shown, and false
  // means the user closed the window.
  const auto shown = game.presenter->present(picture->pixels, picture->width, picture->height);
  if (!shown) return cannot_show(shown.error().text());
  if (*shown) {
    // The count is compared before it is raised, so the line appears for the first frame alone.
    if (game.on_screen++ == 0)
      log.push_back(fmt::format("gfx: first frame on screen ({}x{})", picture->width, picture->height));
    return;
  }
  // Clearing `wanted` keeps the next present from opening the window again.
  game.wanted = false;
  game.presenter.reset();
  log.push_back("gfx: the window was closed; frames are counted only from here");
}

// Whether this present should be shown. A window kept open after a display
// failure is still pumped, so it answers and can be closed.
bool display_wanted(lift::Interpreter& interp) {
  return with_game_window(interp, [](GameWindowState& game) {
    // While frames are still shown, `present` reports a closed window, so pumping here is left to
    // the failed case.
    if (game.wanted && !game.failure) return true;
    if (game.presenter && !game.presenter->pump()) {
      game.wanted = false;
      game.presenter.reset();
    }
    return false;
  });
}

Result<uint64_t> queue_present_texture(lift::Interpreter& interp) {
  // The window is the second argument here, so `on_window`, which reads the first, cannot serve
  // this call.
  const uint64_t window = arg_u64(interp, 1);
  const uint32_t index = arg_u32(interp, 2);
  if (display_wanted(interp)) {
    // Only the texture address leaves the record. An unknown window or an index past the list
    // shows nothing; counting below still happens.
    const auto texture = with_windows(interp, [&](NvnWindowState& state) -> std::optional<uint64_t> {
      const auto found = state.windows.find(window);
      if (found == state.windows.end() || index >= found->second.textures.size()) return std::nullopt;
      return found->second.textures[index];
    });
    if (texture) {
      // Read outside any family's record: the texture family takes the lock itself.
      const auto picture = swap_texture_pixels(interp, *texture);
      with_game_window(interp, [&](GameWindowState& game) { show_frame(interp, game, picture); });
    }
  }

  struct Counted {
    uint64_t presented = 0;
    std::optional<uint64_t> window_presents;
  };
  // Display is done by now and its outcome does not matter here: closed windows and display
  // failures still count as presents.
  const Counted counted = with_windows(interp, [&](NvnWindowState& state) {
    // The run's total rises before the window is looked up, so a present on an unknown window is
    // counted and then refused.
    Counted c{++state.presented, std::nullopt};
    if (const auto found = state.windows.find(window); found != state.windows.end())
      c.window_presents = ++found->second.presents;
    return c;
  });
  if (!counted.window_presents) return never_initialized("nvnQueuePresentTexture", window);
  auto& log = host(interp).host_log;
  // Logs at 300, 600, 900 and so on, counted over all windows together.
  if (counted.presented % kFramesPerCountLine == 0)
    log.push_back(fmt::format("gfx: {} frames presented", counted.presented));
  // Appears once per initialization, since initializing a window again sets its count back to
  // zero.
  if (*counted.window_presents == 1)
    log.push_back(fmt::format("gfx: first frame presented on window {:#x} (texture {})", window, index));
  return 0;
}

}  // namespace

// ---- The entry points and the registrar ------------------------------------------------------------

void enable_game_window(lift::Interpreter& interp, const std::string& title) {
  // Only records the wish; `show_frame` opens the window later and reads the title then. An
  // earlier display failure is not cleared, so it still keeps frames from being shown.
  with_game_window(interp, [&](GameWindowState& game) {
    game.wanted = true;
    game.title = title;
  });
}

uint64_t presented_frame_count(lift::Interpreter& interp) {
  return with_windows(interp, [](NvnWindowState& state) { return state.presented; });
}

void register_nvn_win(HleRegistry& registry) {
  constexpr std::string_view kHostState = "window state on the host";
  // A handler is reached only through its row here, so a new window proc needs both.
  static constexpr HleTableRow kRows[] = {
      {"nvnWindowInitialize", hle_handler<window_initialize>, "a swap chain over the game's textures"},
      {"nvnWindowFinalize", hle_handler<window_finalize>, "forgets the window"},
      {"nvnWindowAcquireTexture", hle_handler<acquire_texture>, "next texture in turn, sync signalled"},
      {"nvnQueuePresentTexture", hle_handler<queue_present_texture>, "the frame goes to the window when one is open"},
      {"nvnWindowGetPresentInterval", hle_handler<get_present_interval>, kHostState},
      {"nvnWindowSetPresentInterval", hle_handler<set_present_interval>, kHostState},
      {"nvnWindowGetAcquireTimeout", hle_handler<get_acquire_timeout>, kHostState},
      {"nvnWindowSetAcquireTimeout", hle_handler<set_acquire_timeout>, kHostState},
      {"nvnWindowSetCrop", hle_handler<set_crop>, kHostState},
      {"nvnWindowGetCrop", hle_handler<get_crop>, kHostState},
      {"nvnWindowSetNumActiveTextures", hle_handler<set_num_active_textures>, kHostState},
      {"nvnWindowGetNumActiveTextures", hle_handler<get_num_active_textures>, kHostState},
      {"nvnWindowGetNumTextures", hle_handler<get_num_textures>, kHostState},
      {"nvnWindowGetNativeWindow", hle_handler<get_native_window>, "the native window handle the builder was given"},
  };
  register_nvn_rows(registry, kRows);
}

}  // namespace qv::boot
