/*
 * Handles the command line switches that do their work without a window, and reads the window size
 * for a start that has one. run_switches looks for the switches in a fixed order and hands over to
 * a small function that prints its result and gives the exit code. No exit code means the start
 * goes on to the window. Either output handle may be null: these helpers then drop the text, and
 * the exit code still tells the result.
 */
#include "tarnwick/main/cli.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/engine/upscalers.h"
#include "tarnwick/engine/reshade.h"
#include "tarnwick/gamedata/nup_data.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/tasks/diagnose.h"
#include "tarnwick/toolchain/carried_tools.h"
#include "tarnwick/toolchain/deps.h"
#include "tarnwick/toolchain/requirement_reports.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

void print_line(std::FILE* f, std::string_view text) {
  if (!f) return;  // no handle: output is dropped, the exit code still tells
  std::fwrite(text.data(), 1, text.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

std::string path_text(const fs::path& p) { return qv::utf8_lossy(p.string()); }

// The argument after the first `name`, when there is one.
struct Found {
  // `present` without `next` means the switch was the last argument. `next` is whatever follows,
  // even another switch, so each caller decides whether it is a usable value.
  bool present = false;
  std::optional<std::string> next;
};
Found find_switch(const std::vector<std::string>& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return {true, i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt};
  return {};
}

int fetch_tools(std::FILE* out, std::FILE* err) {
  if (!kToolsAreCarried) {
    print_line(err, "fetching the toolchain: the carried tools are Windows programs, so none is fetched here; "
                    "install clang, cmake, ninja and python3 with the system's package manager");
    return 1;
  }
  // Lives across the callbacks, so print_fetch_progress can drop a message that repeats the one
  // before.
  std::string last;
  auto r = download_tool([&](float f, std::string_view m) { print_fetch_progress(last, f, m, out); });
  if (!r) {
    print_line(err, fmt::format("fetching the toolchain: {}", r.error().text()));
    return 1;
  }
  const auto bin = tools_bin_dir();
  print_line(out, fmt::format("every piece is carried in {}", bin ? path_text(*bin) : ""));
  return 0;
}

int portable(const std::optional<std::string>& value, std::FILE* out, std::FILE* err) {
  // Only "0" or "off", matched exactly, turns the mode off. A missing value or any other text
  // turns it on, so `--portable --size` does too.
  const bool on = !(value && (*value == "0" || *value == "off"));
  const auto launcher = exe_dir();
  if (!launcher) {
    print_line(err, "portable: the folder this copy runs from could not be found");
    return 1;
  }
  auto r = set_portable_mode(*launcher, on);
  if (!r) {
    print_line(err, fmt::format("portable: {}", r.error().text()));
    return 1;
  }
  if (!on) {
    print_line(out, "portable mode is off; the data folder is left in place");
    return 0;
  }
  print_line(out, fmt::format("portable mode is on: {} (restart to use it)", path_text(*launcher / "data")));
  // The result holds a path only when saves were copied, so this line is left out otherwise.
  if (*r) print_line(out, fmt::format("saves copied to {}", path_text(**r)));
  return 0;
}

// The packed RomFS files of a .nup written into a folder.
int unpack_romfs(const std::vector<std::string>& args, size_t at, std::FILE* out, std::FILE* err) {
  // Two values are read by position, which is why the index is passed in and not a Found. After
  // `--unpack-romfs game.nup` the destination is default_romfs_dest(); with nothing after the
  // switch the source is an empty path.
  const std::string source = at + 1 < args.size() ? args[at + 1] : std::string();
  const std::string dest = at + 2 < args.size() ? args[at + 2] : default_romfs_dest();
  auto written = write_packed_files(fs::path(source), fs::path(dest),
                                    [out](std::string message) { print_unpack_progress(std::move(message), out); });
  if (!written) {
    print_line(err, fmt::format("unpack-romfs: {}", written.error().text()));
    return 1;
  }
  // One GB here is 2 to the power of 30 bytes, so 1610612736 bytes print as 1.5 GB.
  print_line(out, fmt::format("{} files, {:.1f} GB written to {}", written->files,
                              static_cast<double>(written->bytes) / 1073741824.0, dest));
  return 0;
}

int adopt(std::FILE* out, std::FILE* err) {
  auto report = adopt_upscalers();
  if (!report) {
    print_line(err, fmt::format("adopt-upscalers: {}", report.error().text()));
    return 1;
  }
  print_line(out, *report);
  return 0;
}

int apply_preset(const std::string& name, std::FILE* out, std::FILE* err) {
  auto r = apply_reshade_preset(name);
  print_line(r ? out : err, r ? *r : r.error().text());
  return r ? 0 : 1;
}

// The report is written whole once the check is done; nothing is added after it.
int print_text(std::string_view text, std::FILE* out) {
  if (out) {
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  return 0;
}

int check_toolchain(std::FILE* out) {
  std::string report;
  // The report is printed whatever the code is, so a failed check still explains itself.
  const int code = check_toolchain_cli(report);
  print_text(report, out);
  return code;
}

// A decimal number as the window switch takes it; none for anything else,
// infinities and not-a-numbers included.
std::optional<float> read_number(std::string_view text) {
  text = qv::trim_whitespace(text);
  // std::from_chars takes no leading plus, so one is removed. A second one stays and makes the
  // number invalid.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  const bool digits_only = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
  });
  if (!digits_only) return std::nullopt;  // no hexadecimal, no "inf" or "nan"
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // The whole text must be used up: "12.5.1" stops after 12.5 and gives none. A value too large
  // for a double, such as 1e999, is reported through ec.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  // Clamped while still a double, because converting a value beyond float's range would be
  // undefined.
  return static_cast<float>(std::clamp(v, -1e9, 1e9));
}

}  // namespace

void print_fetch_progress(std::string& last_message, float fraction, std::string_view message, std::FILE* out) {
  // Compares the message alone, so a fraction that moves under the same message prints nothing.
  // The message is remembered even without a handle.
  if (message == last_message) return;
  last_message = std::string(message);
  if (!out) return;
  const std::string line = fetch_log_line(fraction, message);  // ends with its line feed
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void print_unpack_progress(std::string message, std::FILE* out) { print_line(out, message); }

std::string default_romfs_dest() { return "romfs-unpacked"; }

// The order of these checks decides, not the order of the arguments: with both --portable and
// --fetch-tools given, only the tools are fetched. Returning none lets the caller go on to the
// window.
std::optional<int> run_switches(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  if (find_switch(args, "--fetch-tools").present) return fetch_tools(out, err);
  // A missing name is passed on as an empty one, so apply_reshade_preset decides what to answer.
  if (auto f = find_switch(args, "--apply-preset"); f.present) return apply_preset(f.next.value_or(""), out, err);
  if (find_switch(args, "--check-toolchain").present) return check_toolchain(out);
  if (find_switch(args, "--print-requirements").present) return print_text(requirements_markdown(), out);
  if (auto at = std::find(args.begin(), args.end(), "--unpack-romfs"); at != args.end())
    return unpack_romfs(args, static_cast<size_t>(at - args.begin()), out, err);
  if (auto f = find_switch(args, "--portable"); f.present) return portable(f.next, out, err);
  if (find_switch(args, "--adopt-upscalers").present) return adopt(out, err);
  if (auto f = find_switch(args, "--import-save"); f.present) {
    if (f.next) return import_save_cli(fs::path(*f.next), out, err);
    print_line(err, "import-save: name the save folder to import");
    return 1;
  }
  if (auto f = find_switch(args, "--verify-log"); f.present)
    return verify_log(f.next ? std::optional<fs::path>(*f.next) : std::nullopt);
  // The build is refused here, once: alone, the window would open only to
  // refuse it; beside --boot-test the window opens for the boot test and
  // leaves the build switch unread.
  if (const auto refusal = engine_build_refusal(); refusal && find_switch(args, "--build-engine").present) {
    print_line(err, fmt::format("build-engine: {}", *refusal));
    if (!find_switch(args, "--boot-test").present) return 1;
  }
  // Without a file the window would open as an ordinary start that nobody closes.
  if (auto f = find_switch(args, "--screenshot"); f.present && !f.next) {
    print_line(err, "screenshot: name the PNG file to write");
    return 2;
  }
  return std::nullopt;
}

// Reads `--size 1920x1080` by splitting at the first small x, here at index 4, into "1920" and
// "1080". If either half is no number, as in "1920x", the default size is kept whole and the good
// half is not used.
WindowSize window_size_from_args(const std::vector<std::string>& args) {
  WindowSize size;
  const auto f = find_switch(args, "--size");
  if (!f.next) return size;
  const size_t x = f.next->find('x');
  if (x == std::string::npos) return size;
  const auto w = read_number(std::string_view(*f.next).substr(0, x));
  const auto h = read_number(std::string_view(*f.next).substr(x + 1));
  if (!w || !h) return size;
  // A number out of range is no error: each side is moved to the nearest limit on its own.
  size.width = std::clamp(*w, kMinWindowSize.width, kMaxWindowSide);
  size.height = std::clamp(*h, kMinWindowSize.height, kMaxWindowSide);
  return size;
}

}  // namespace tarnwick
