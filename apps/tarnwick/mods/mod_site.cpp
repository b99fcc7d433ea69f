/*
 * Talks to the mod site: reads its feed and mod pages as JSON, and downloads and installs mods.
 * Each *_thread function starts a worker that leaves its result or error in a shared slot for the
 * page to pick up. The workers call the blocking fetch and install functions, which take the site
 * as an argument, so a job keeps the host it began with. The JSON readers fill absent or mistyped
 * fields with empty text or 0 instead of failing.
 */
#include "tarnwick/mods/mod_site.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/json_reader.h"
#include "qv-platform/environment.h"
#include "qv-platform/thread.h"
#include "tarnwick/data/data_folder.h"
#include "tarnwick/data/fetch.h"

namespace tarnwick {

namespace fs = std::filesystem;
using qv::json::Kind;
using qv::json::Value;

namespace {

// {data}/logs/mod-site.log: the technical line behind a failure shown in words.
void note_mod_site_failure(const std::string& technical) {
  // Logging is best effort: without a data folder or a logs folder the line is dropped, and the
  // caller's own error is unaffected.
  const auto data = data_dir();
  if (!data) return;
  std::error_code ec;
  fs::create_directories(*data / "logs", ec);
  if (ec) return;
  std::ofstream log(*data / "logs" / "mod-site.log", std::ios::app | std::ios::binary);
  log << "mod site: " << technical << '\n';
}

std::mutex site_mutex;
// QV_MOD_SITE names another host (tests point it at a loopback server); the
// scheme stays https whatever it says.
ModSite& site_value() {
  // Set up once, at the first call, so a later change of the environment variable has no effect.
  // The reference returned is to shared state: hold site_mutex for as long as it is used.
  static ModSite site = [] {
    ModSite s{"gamebanana.com", 21287};
    if (auto host = qv::platform::env_text("QV_MOD_SITE"); host && !host->empty()) s.host = *host;
    return s;
  }();
  return site;
}

std::string text_at(const Value& object, std::string_view key) {
  // A value that is not an object, a missing key and a value of another type all give empty text,
  // so callers can chain lookups without checking.
  const Value* v = object.kind() == Kind::Object ? object.find(key) : nullptr;
  return v && v->kind() == Kind::String ? v->str() : std::string();
}

// Only a non-negative integer counts; -1, 3.5 and "7" give 0.
uint64_t count_at(const Value& object, std::string_view key) {
  const Value* v = object.kind() == Kind::Object ? object.find(key) : nullptr;
  return v && v->kind() == Kind::UInt ? v->as_uint() : 0;
}

std::string submitter_of(const Value& object) {
  const Value* s = object.kind() == Kind::Object ? object.find("_aSubmitter") : nullptr;
  return s ? text_at(*s, "_sName") : std::string();
}

FeedMod read_feed_mod(const Value& v) {
  return FeedMod{text_at(v, "_sModelName"), text_at(v, "_sName"),       submitter_of(v),
                 text_at(v, "_sVersion"),   text_at(v, "_sProfileUrl"), count_at(v, "_idRow"),
                 count_at(v, "_nLikeCount")};
}

// Runs work on its own thread and puts what it returns into the slot. Copies of a slot share one
// value, so the caller's copy sees the result.
template <typename T>
void run_detached(const char* name, qv::SharedSlot<qv::Result<T>> slot, std::function<qv::Result<T>()> work) {
  auto started = qv::platform::start_thread(name, qv::platform::kWorkerStackSize,
                                            [slot, work = std::move(work)] { slot.set(work()); });
  // Without this a page waiting on the slot would never hear that no worker is running.
  if (!started) slot.set(qv::fail("could not start a worker: {}", started.error().text()));
}

}  // namespace

ModSite mod_site() {
  // Returns a copy made under the lock, so callers can go on using it after the lock is released.
  std::lock_guard lock(site_mutex);
  return site_value();
}

void set_mod_site(ModSite site) {
  std::lock_guard lock(site_mutex);
  site_value() = std::move(site);
}

qv::Result<Value> fetch_mod_site_json(std::string_view url) {
  // The answer is staged in a file of its own, never held whole by curl's pipe.
  const fs::path staging = QV_TRY(new_incoming_dir());
  FetchRequest request;
  request.url = std::string(url);
  auto answer = curl_fetch(request, staging);
  (void)qv::remove_tree(staging);
  // The answer is already in memory, so removing the staging folder first is fine and covers both
  // outcomes. A failure with no plain wording is passed on as it came and is not logged here.
  if (!answer) {
    auto words = transfer_failure_words(answer.error().message(), "the mod site");
    if (!words) return qv::fail(std::move(answer.error()));
    note_mod_site_failure(answer.error().text());  // curl's own line stays in the log
    return qv::fail("{}", *words);
  }
  auto parsed = qv::json::parse(*answer);
  if (!parsed) return qv::fail("GameBanana answered with something unexpected: {}", parsed.error().text());
  return std::move(*parsed);
}

ModDetails read_mod_details(const Value& answer, uint64_t id) {
  ModDetails d;
  // An answer that is not an object still gives a result, with only the fields set at the end
  // filled in.
  if (answer.kind() == Kind::Object) {
    d.name = text_at(answer, "_sName");
    d.submitter = submitter_of(answer);
    d.version = text_at(answer, "_sVersion");
    d.profile_url = text_at(answer, "_sProfileUrl");
    if (const Value* files = answer.find("_aFiles"); files && files->kind() == Kind::Array)
      for (const Value& f : files->items())
        d.files.push_back(ModFile{text_at(f, "_sFile"), text_at(f, "_sDownloadUrl"), text_at(f, "_sDescription"),
                                  count_at(f, "_nFilesize")});
  }
  // These three do not come from the answer: the request is made under Mod, the caller knows the
  // id, and the like count is not among the properties asked for.
  d.model_name = "Mod";
  d.id = id;
  d.likes = 0;
  return d;
}

std::optional<FeedMod> next_feed_mod(std::span<const Value>& rest) {
  while (!rest.empty()) {
    const Value& v = rest.front();
    // Moved on before the record is judged, so a skipped record is used up as well and the loop is
    // sure to end.
    rest = rest.subspan(1);
    if (v.kind() == Kind::Object) {
      const Value* has = v.find("_bHasFiles");
      // Only an explicit false skips a record; one without the flag is kept. A record that is not
      // an object is returned too, with all its fields empty or 0.
      if (has && has->kind() == Kind::Bool && !has->as_bool()) continue;
    }
    return read_feed_mod(v);
  }
  return std::nullopt;
}

FeedPage read_feed_page(const Value& answer) {
  FeedPage page;
  if (answer.kind() != Kind::Object) return page;
  // The page's more flag keeps its default unless the metadata holds a real boolean.
  if (const Value* meta = answer.find("_aMetadata"); meta && meta->kind() == Kind::Object)
    if (const Value* complete = meta->find("_bIsComplete"); complete && complete->kind() == Kind::Bool)
      page.more = !complete->as_bool();
  if (const Value* records = answer.find("_aRecords"); records && records->kind() == Kind::Array) {
    std::span<const Value> rest = records->items();
    while (auto mod = next_feed_mod(rest)) page.mods.push_back(std::move(*mod));
  }
  return page;
}

qv::Result<ModDetails> fetch_mod_details(const ModSite& site, uint64_t id) {
  const Value answer = QV_TRY(fetch_mod_site_json(fmt::format(
      "https://{}/apiv11/Mod/{}?_csvProperties=_sName,_aFiles,_aSubmitter,_sVersion,_sProfileUrl", site.host, id)));
  return read_mod_details(answer, id);
}

qv::Result<FeedPage> fetch_mod_feed_page(const ModSite& site, uint32_t page) {
  const Value answer = QV_TRY(fetch_mod_site_json(
      fmt::format("https://{}/apiv11/Game/{}/Subfeed?_nPage={}&_sSort=new", site.host, site.game_id, page)));
  return read_feed_page(answer);
}

qv::Result<InstallOutcome> install_mod_download(const ModSite& site, const ModDetails& details, const ModFile& file,
                                                const fs::path& mods) {
  // The closing slash ends the host name, so a longer host that merely begins with the same
  // letters does not match.
  const std::string allowed = fmt::format("https://{}/", site.host);
  if (!file.download_url.starts_with(allowed)) return qv::fail("that download is not on {}", site.host);
  const fs::path staging = QV_TRY(new_incoming_dir());
  // The file name comes from the site's answer, so it is made into a plain folder-style name
  // before being joined to the staging path.
  const std::string name = safe_folder_name(file.file);
  const fs::path archive = staging / fs::path(std::u8string(name.begin(), name.end()));
  auto result = [&]() -> qv::Result<InstallOutcome> {
    FetchRequest request;
    request.url = file.download_url;
    // A size of 0 means the site listed none, or not as a plain count; then neither this limit nor
    // the length check below applies.
    if (file.size != 0) request.max_bytes = file.size;
    QV_TRY(curl_download(request, archive));
    // The site gives no digest; its length is the one check there is before unpacking.
    std::error_code ec;
    const uint64_t got = fs::file_size(archive, ec);
    if (ec) return qv::fail(qv::Error(ec.message()));
    if (file.size != 0 && got != file.size)
      return qv::fail("the download has {} bytes, but GameBanana lists {} for {}", got, file.size, file.file);
    // Unpacked into a subfolder, so the archive lying beside it is not taken for part of the mod.
    QV_TRY(tar_unpack(archive, staging / "unpacked", kArchiveLinkMessage, {}, UnpackLimits{.copies_to_fit = 2}));
    // The site's name, page, submitter, version and id go into the manifest of each unit; the
    // install then replaces the title with the unit's folder name.
    const Info info{details.name, details.profile_url, details.submitter, details.version, details.id};
    return install_mod_folder(staging / "unpacked", mods, info, kArchiveLinkMessage);
  }();
  (void)qv::remove_tree(staging);
  return result;
}

void install_mod_thread(fs::path source, fs::path mods, InstallSlot slot) {
  run_detached<InstallOutcome>("mod-install", std::move(slot), [source = std::move(source), mods = std::move(mods)] {
    // An empty Info has no title, so the mod is named after the path.
    return install_mod_from_path(source, mods, Info{});
  });
}

void download_mod_thread(ModDetails details, ModFile file, fs::path mods, InstallSlot slot) {
  // The install needs only the chosen file and the mod's own fields, so the list is not carried to
  // the worker.
  details.files.clear();
  run_detached<InstallOutcome>("mod-download", std::move(slot),
                               [site = mod_site(), details = std::move(details), file = std::move(file),
                                mods = std::move(mods)] { return install_mod_download(site, details, file, mods); });
}

void mod_feed_thread(uint32_t page, FeedSlot slot) {
  run_detached<FeedPage>("mod-feed", std::move(slot),
                         [site = mod_site(), page] { return fetch_mod_feed_page(site, page); });
}

void start_feed_fetch(ModsPageState& state, uint32_t page) {
  state.feed_page = page;
  // Each fetch gets a new slot, so a late answer to an earlier page lands in the old slot and
  // cannot replace this one.
  FeedSlot slot;
  mod_feed_thread(page, slot);
  state.feed_slot = std::move(slot);
}

void mod_details_thread(uint64_t id, DetailsSlot slot) {
  run_detached<ModDetails>("mod-details", std::move(slot),
                           [site = mod_site(), id] { return fetch_mod_details(site, id); });
}

}  // namespace tarnwick
