#pragma once
// The mod site's client (its REST API, version 11): the game's online list,
// one mod's details, and the download and install of one of its files, each
// a curl run through data/fetch.h; and the worker bodies the Mods page starts,
// each filling a SharedSlot once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "qv-core/json_value.h"
#include "qv-core/shared_slot.h"
#include "tarnwick/mods/mod_install.h"
#include "tarnwick/mods/mod_listing.h"

namespace tarnwick {

// Where the mod site is and which of its games this is; tests point it at a
// loopback server.
struct ModSite {
  std::string host;  // "name" or "name:port", no scheme
  uint64_t game_id = 0;
};
// The launcher's own mod site, the one its links open.
ModSite mod_site();
// Replaces it for the rest of the run (tests, and the tour's loopback feed).
void set_mod_site(ModSite site);

struct FeedMod {
  std::string model_name;
  std::string name;
  std::string submitter;
  std::string version;
  std::string profile_url;
  uint64_t id = 0;
  uint64_t likes = 0;
  bool operator==(const FeedMod&) const = default;
};

struct ModFile {
  std::string file;
  std::string download_url;
  std::string description;
  uint64_t size = 0;  // bytes; 0 when the site does not say
  bool operator==(const ModFile&) const = default;
};

struct ModDetails {
  std::string model_name;
  std::string name;
  std::string submitter;
  std::string version;
  std::string profile_url;
  uint64_t id = 0;
  uint64_t likes = 0;
  std::vector<ModFile> files;
  bool operator==(const ModDetails&) const = default;
};

struct FeedPage {
  std::vector<FeedMod> mods;
  bool more = false;  // the site says the list is not complete
  bool operator==(const FeedPage&) const = default;
};

// The answer of one request as JSON; "GameBanana answered with something
// unexpected: {}" when it is not.
qv::Result<qv::json::Value> fetch_mod_site_json(std::string_view url);
qv::Result<ModDetails> fetch_mod_details(const ModSite& site, uint64_t id);
qv::Result<FeedPage> fetch_mod_feed_page(const ModSite& site, uint32_t page);

// The reading of the answers, apart from the requests.
ModDetails read_mod_details(const qv::json::Value& answer, uint64_t id);
FeedPage read_feed_page(const qv::json::Value& answer);
// One step over the elements of "_aRecords": records whose "_bHasFiles" is
// false are skipped; `rest` is advanced past what was read.
std::optional<FeedMod> next_feed_mod(std::span<const qv::json::Value>& rest);

// Downloads `file` into a staging folder, checks its length against the
// site's, unpacks and installs it; the staging folder is always removed.
qv::Result<InstallOutcome> install_mod_download(const ModSite& site, const ModDetails& details, const ModFile& file,
                                                const std::filesystem::path& mods);

// --- Workers: each runs one operation on a detached thread and stores its result.

using InstallSlot = qv::SharedSlot<qv::Result<InstallOutcome>>;
using FeedSlot = qv::SharedSlot<qv::Result<FeedPage>>;
using DetailsSlot = qv::SharedSlot<qv::Result<ModDetails>>;

void install_mod_thread(std::filesystem::path source, std::filesystem::path mods, InstallSlot slot);
void download_mod_thread(ModDetails details, ModFile file, std::filesystem::path mods, InstallSlot slot);
void mod_feed_thread(uint32_t page, FeedSlot slot);
void mod_details_thread(uint64_t id, DetailsSlot slot);

// --- The Mods page's state, kept in the application object -------------------

struct InstallJob {
  std::string label;  // "Installing {}…": the archive's file name or the mod's name
  InstallSlot slot;
};

struct ModsPageState {
  std::string mod_id_text;
  std::vector<FeedMod> feed;
  std::string profile_name_text;
  std::optional<ModDetails> pending_files;  // a mod whose file the user still chooses
  std::optional<InstallJob> install_job;
  std::optional<FeedSlot> feed_slot;
  std::optional<DetailsSlot> details_slot;
  uint32_t feed_page = 0;  // the page asked for last
  bool feed_more = false;
  ModListingCache listing;  // the installed mods, kept until the mods folder changes
  std::optional<std::filesystem::path> remove_asked;  // the mod whose Remove waits for its answer
  qv::platform::BackgroundFolderValue<std::vector<RemovedMod>> removed;  // mods-removed, kept until it changes
};

// Starts the fetch of the online list's page `page` into a fresh slot.
void start_feed_fetch(ModsPageState& state, uint32_t page);

}  // namespace tarnwick
