#pragma once
// The launcher's one layer over curl and bsdtar (tar.exe on Windows): a
// download into a file, a fetch of a small answer, and unpacking an archive
// with a check of what came out. Nothing is held in memory but a capped
// answer; curl writes to files, and reads no .curlrc of the user's.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-platform/thread.h"

namespace tarnwick {

// An answer (not a download) is read back only up to this size: curl's own
// --max-filesize misses answers sent without a length.
inline constexpr uint64_t kAnswerCap = uint64_t{16} << 20;
inline constexpr std::chrono::seconds kFetchTimeLimit{600};

struct FetchRequest {
  std::string url;
  std::string user_agent = "Tarnwick";
  std::vector<std::string> headers{};  // each passed with "-H", e.g. "Accept: application/json"
  uint64_t max_bytes = kAnswerCap;     // --max-filesize
  std::chrono::seconds max_time = kFetchTimeLimit;  // --max-time
  // The context line of a failed transfer; the error's message is curl's own line.
  std::string failure = "download failed";
  // Ends curl at once when requested: the transfer then fails with kFetchStopped.
  qv::platform::StopToken stop{};
};

inline constexpr std::string_view kFetchStopped = "the transfer was stopped: the launcher is closing";

// curl's arguments for `request` writing to `output`, the program excluded:
// "--disable" first, https only (redirects too), the URL after "--url".
std::vector<std::string> curl_arguments(const FetchRequest& request, const std::filesystem::path& output);

// Downloads to `file` (replaced). Errors: "running curl: {}" when curl cannot
// be started, else the request's `failure` as context over curl's error line
// ("download failed: {}"). A failed download leaves no file behind.
qv::Result<void> curl_download(const FetchRequest& request, const std::filesystem::path& file);

// Fetches an answer through a staging file made in `staging_folder` and gone
// afterwards; the answer's bytes. An answer over the request's max_bytes
// fails as curl does for --max-filesize.
qv::Result<std::string> curl_fetch(const FetchRequest& request, const std::filesystem::path& staging_folder);

// The first link, special file or name Windows cannot make (CON, aux.txt,
// "a:b", control characters) below `root`, links never entered, as the error
// fmt::format(link_message, relative path), its "a link" replaced by "a
// FIFO", "a device", "a socket" or "a name Windows cannot use" for those.
qv::Result<void> check_plain_tree(const std::filesystem::path& root, std::string_view link_message);

// What one archive may unpack to, in all. The largest mods (texture and
// model packs) unpack to one or two GiB; 4 GiB leaves them room while a zip
// bomb of a few megabytes is refused from its listing.
struct UnpackLimits {
  uint64_t max_bytes = uint64_t{4} << 30;
  uint64_t max_entries = 1'000'000;
  // When not 0, the listing's total this many times over (a mod install
  // unpacks into its staging folder, then copies the tree once more before
  // renaming it in: 2) must fit the free space of the destination's disk.
  uint64_t copies_to_fit = 0;
};

// What the disk holding `folder` (or its nearest existing parent) lets this
// process write, in bytes: the system's answer, or a stand-in's.
qv::Result<uint64_t> free_space(const std::filesystem::path& folder);
// For tests: answers free_space instead of the system. Empty: the system again.
void set_free_space_query(std::function<qv::Result<uint64_t>(const std::filesystem::path&)> query);

// Creates `destination` with its parents (error: the system's text alone),
// unpacks with bsdtar ("running tar: {}"; else `failure`, by default "could
// not unpack {archive}", as context over tar's message) and checks the result
// with check_plain_tree. The archive's listing is held against `limits`
// before anything is written, and what is written is measured against them
// while bsdtar runs (a listing may lie): over them, the unpack is stopped
// with "the archive unpacks to more than {} bytes" or "... more than {}
// files and folders", in the same context. With copies_to_fit, a total that
// will not fit is refused before anything is written: "installing it needs
// {need} bytes ({total} unpacked, staged and installed), but the disk has
// {free} bytes free". When the disk fills, tar's line per file becomes "{n}
// files were not written: the disk is full".
qv::Result<void> tar_unpack(const std::filesystem::path& archive, const std::filesystem::path& destination,
                            std::string_view link_message = "the archive holds a link: {}",
                            std::string_view failure = {}, UnpackLimits limits = {});

// curl's error line ("curl: (6) Could not resolve host: ...") in the
// player's words about `place` ("the release feed"): "could not reach the
// release feed (no network?)". None for a line that names no failure it
// knows; the caller then shows curl's own line.
std::optional<std::string> transfer_failure_words(std::string_view curl_line, std::string_view place);

}  // namespace tarnwick
