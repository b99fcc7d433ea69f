#pragma once
// Whether a newer launcher release is published: the release feed's answer
// read into a ReleaseInfo, and the version texts compared.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/shared_slot.h"
#include "tarnwick/data/fetch.h"
#include "qv-core/version.h"

namespace tarnwick {

inline constexpr std::string_view LAUNCHER_VERSION = qv::kVersion;
inline constexpr std::string_view kReleaseRepository = "VelkinDigital/Tarnwick";
inline constexpr std::string_view kReleaseApiHost = "https://api.github.com";
inline constexpr std::string_view kReleaseSite = "https://github.com";
// Names a feed of our own instead of kReleaseApiHost (tests); https only.
inline constexpr std::string_view kReleaseApiVariable = "QV_RELEASE_API";

struct Version {
  uint32_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "v1.2.3", " V1.2 ", "7", "1.2.3-beta"; none for "1..3", "1.2.", "v", "" or a piece past 32 bits.
std::optional<Version> parse_version(std::string_view text);

struct ReleaseAsset {
  std::string name;
  std::string url;
  std::string sha256;  // lower-case hex, from the asset's "sha256:" digest
  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseInfo {
  std::string tag;  // never empty
  std::string notes;
  std::string page;
  std::optional<ReleaseAsset> asset;
  std::optional<Version> version;  // of the tag
  // A Windows zip is published but without its digest, so it is not taken.
  bool undigested = false;
  bool operator==(const ReleaseInfo&) const = default;
};

// Only the Windows launcher replaces itself: the feed's one download is the
// Windows zip, and its Tarnwick.exe would not run anywhere else.
#if defined(_WIN32)
inline constexpr bool kUpdatesInPlace = true;
#else
inline constexpr bool kUpdatesInPlace = false;
#endif

// Why `release` is not installed in place here, in the player's words; none
// when it is. `in_place`: whether this system's launcher updates itself.
std::optional<std::string_view> no_install_reason(const ReleaseInfo& release, bool in_place);

// The check's result: the release, or the failure text.
using ReleaseCheckOutcome = std::expected<ReleaseInfo, std::string>;

inline constexpr std::chrono::seconds kReleaseCheckLimit{120};

struct ReleaseFeed {
  std::string api_base{kReleaseApiHost};  // scheme and host, no path
  std::chrono::seconds max_time = kReleaseCheckLimit;
};

// kReleaseApiHost, or QV_RELEASE_API's value when that is set.
ReleaseFeed release_feed_from_environment();
// "{api}/repos/VelkinDigital/Tarnwick/releases/latest".
std::string latest_release_url(std::string_view api_base);
// The releases page on the web site, for the "All releases" link.
std::string releases_page_url();

// The check as data/fetch.h runs it: the fixed address, User-Agent and
// Accept header; curl's failures read "GitHub answered: {}".
FetchRequest release_check_request(const ReleaseFeed& feed);
// curl's arguments for the check writing its answer to `output`, the program excluded.
std::vector<std::string> release_check_arguments(const ReleaseFeed& feed, const std::filesystem::path& output);

// Reads the feed's answer: the tag, notes, page, the first qualifying Windows asset.
ReleaseCheckOutcome parse_release_answer(std::string_view json);
// Asks the feed (curl, waited for) and reads its answer. A transfer that
// failed reads in the player's words ("could not reach the release feed (no
// network?)"); curl's own line then goes to `technical` when given. A
// requested stop ends curl at once.
ReleaseCheckOutcome check_latest_release(const ReleaseFeed& feed, std::string* technical = nullptr,
                                         const qv::platform::StopToken& stop = {});

// The thread body: fills the slot once; a failed transfer's technical line is
// appended to the self-update's log (update_log_path). Once stopped it asks
// nothing, logs nothing and leaves the slot empty.
void release_check_thread(qv::SharedSlot<ReleaseCheckOutcome> slot, const qv::platform::StopToken& stop = {});

}  // namespace tarnwick
