/*
 * Asks the release feed for the latest release through curl and turns its JSON answer into a
 * ReleaseInfo or a failure text. release_check_thread takes the feed from the environment and
 * calls check_latest_release, which stages the transfer in the update's folder and passes the
 * answer to parse_release_answer; the outcome ends in the shared slot. Versions and digests are
 * read strictly, and one that does not fit becomes an empty optional rather than a guess.
 * no_install_reason later turns what was found into the player's words.
 */
#include "tarnwick/diagnostics/release_check.h"

#include <algorithm>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "qv-core/json_reader.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"
#include "tarnwick/data/fetch.h"
#include "tarnwick/diagnostics/update.h"
#include "tarnwick/diagnostics/update_temp.h"

namespace tarnwick {

namespace {

constexpr std::string_view kWindowsAssetSuffix = "-windows-x64.zip";
constexpr std::string_view kDigestPrefix = "sha256:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars reports a number past 32 bits as an error, so "4294967296" gives none instead of
// wrapping to 0. The end check refuses a piece that is not digits to its last character.
std::optional<uint32_t> piece_value(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// Null covers both a missing member and one of another type. The text is not copied, so the
// pointer may be used only while the parsed root lives.
const std::string* string_member(const qv::json::Value& object, std::string_view key) {
  const qv::json::Value* v = object.find(key);
  return v && v->kind() == qv::json::Kind::String ? &v->str() : nullptr;
}

// "sha256:" and 64 hex digits, as lower-case hex; anything else is no digest.
std::optional<std::string> sha256_of_digest(std::string_view digest) {
  if (!digest.starts_with(kDigestPrefix)) return std::nullopt;
  std::string hex(digest.substr(kDigestPrefix.size()));
  if (hex.size() != 64) return std::nullopt;
  for (char& c : hex) {
    // Folded before the check, so a digest published in upper case is accepted and stored in the
    // one form.
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return std::nullopt;
  }
  return hex;
}

// Only a download whose digest is published can be checked before it is run;
// one without is remembered, so that the player is told why it is not taken.
std::optional<ReleaseAsset> windows_asset(const qv::json::Value& root, bool& undigested) {
  const qv::json::Value* assets = root.find("assets");
  if (!assets || assets->kind() != qv::json::Kind::Array) return std::nullopt;
  for (const qv::json::Value& item : assets->items()) {
    if (item.kind() != qv::json::Kind::Object) continue;
    const std::string* name = string_member(item, "name");
    if (!name || !name->ends_with(kWindowsAssetSuffix)) continue;
    const std::string* url = string_member(item, "browser_download_url");
    if (!url) continue;
    const std::string* digest = string_member(item, "digest");
    auto sha256 = digest ? sha256_of_digest(*digest) : std::nullopt;
    if (!sha256) {
      // The search goes on: a later zip with a digest is still taken, and parse_release_answer
      // then clears this flag.
      undigested = true;
      continue;
    }
    return ReleaseAsset{*name, *url, std::move(*sha256)};
  }
  return std::nullopt;
}

constexpr std::string_view kNoWindowsDownload = "That release has no Windows download; use the release page.";
constexpr std::string_view kNoChecksum =
    "This release publishes no checksum for its download, so it is not installed in place; use the release page.";
constexpr std::string_view kNotInPlaceHere =
    "Tarnwick replaces itself only on Windows; on this system, get the new version from the release page.";

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = qv::trim_whitespace(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The defaults differ on purpose: "7" reads as 7.0.0, while "v" leaves the first piece empty and
  // piece_value refuses it.
  std::string_view pieces[3] = {{}, "0", "0"};
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= text.size()) break;  // the text ended: the rest stay "0"
      ++at;                          // the separator
    }
    size_t end = at;
    while (end < text.size() && is_digit(text[end])) ++end;
    // A separator at the very end leaves an empty piece, which replaces the "0": in "1.2." the
    // third piece starts at 4, the text's length, and the version is refused. "1..3" fails the
    // same way on its second piece.
    pieces[i] = text.substr(std::min(at, text.size()), end - std::min(at, text.size()));
    at = end;
  }
  Version v;
  uint32_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto value = piece_value(pieces[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  return v;
}

std::optional<std::string_view> no_install_reason(const ReleaseInfo& release, bool in_place) {
  // The system is asked first: where the launcher cannot replace itself, a missing download or
  // checksum makes no difference to the player.
  if (!in_place) return kNotInPlaceHere;
  if (release.asset) return std::nullopt;
  return release.undigested ? kNoChecksum : kNoWindowsDownload;
}

ReleaseFeed release_feed_from_environment() {
  ReleaseFeed feed;
  // A variable that is set but empty counts as unset, so the default host stays.
  if (auto api = qv::platform::env_text(kReleaseApiVariable); api && !api->empty()) feed.api_base = *api;
  return feed;
}

std::string latest_release_url(std::string_view api_base) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  return fmt::format("{}/repos/{}/releases/latest", api_base, kReleaseRepository);
}

std::string releases_page_url() { return fmt::format("{}/{}/releases", kReleaseSite, kReleaseRepository); }

FetchRequest release_check_request(const ReleaseFeed& feed) {
  FetchRequest request;
  request.url = latest_release_url(feed.api_base);
  request.user_agent = fmt::format("Tarnwick/{}", LAUNCHER_VERSION);
  request.headers = {"Accept: application/vnd.github+json"};
  request.max_time = feed.max_time;
  // check_latest_release compares the error's outer text with exactly these words to recognise a
  // 404; change both together.
  request.failure = "GitHub answered";
  return request;
}

std::vector<std::string> release_check_arguments(const ReleaseFeed& feed, const std::filesystem::path& output) {
  return curl_arguments(release_check_request(feed), output);
}

namespace {

// A tag is shown in the launcher and, as a version, written into the engine's
// version stamp: only a short printable one is taken at all.
bool is_tag_text(std::string_view tag) {
  // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the lower
  // bound, as large ones the upper.
  return !tag.empty() && tag.size() <= 64 && std::ranges::all_of(tag, [](char c) { return c > 0x20 && c < 0x7F; });
}

// "v1", "1.2", "v1.2.3", with at most a "-beta.2" or "+build" after it: only
// such a tag is a version, never one with anything else past its numbers.
std::optional<Version> version_of_tag(std::string_view tag) {
  std::string_view rest = tag;
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  for (int piece = 0; piece < 3; ++piece) {
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
    if (rest.empty() || rest.front() != '.' || piece == 2) break;
    rest.remove_prefix(1);
  }
  if (!rest.empty()) {
    if (rest.front() != '-' && rest.front() != '+') return std::nullopt;
    if (rest.size() == 1 || !std::ranges::all_of(rest.substr(1), [](char c) {
          return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+';
        }))
      return std::nullopt;
  }
  // The form has passed, but a number past 32 bits still gives none here.
  return parse_version(tag);
}

}  // namespace

ReleaseCheckOutcome parse_release_answer(std::string_view json) {
  auto root = qv::json::parse(json);
  if (!root) return std::unexpected(fmt::format("GitHub answered with something unexpected: {}", root.error().text()));
  if (root->kind() != qv::json::Kind::Object) return std::unexpected("the release has no tag");
  const std::string* tag = string_member(*root, "tag_name");
  if (!tag || tag->empty()) return std::unexpected("the release has no tag");
  if (!is_tag_text(*tag)) return std::unexpected("the release's tag is not a version");
  ReleaseInfo info;
  info.tag = *tag;
  // Notes and page are optional; a missing or non-text member leaves them empty and the release
  // still counts.
  if (const std::string* body = string_member(*root, "body")) info.notes = *body;
  if (const std::string* page = string_member(*root, "html_url")) info.page = *page;
  info.asset = windows_asset(*root, info.undigested);
  if (info.asset) info.undigested = false;
  // A printable tag that is no version does not fail the answer: the release is returned with its
  // version empty.
  info.version = version_of_tag(info.tag);
  return info;
}

ReleaseCheckOutcome check_latest_release(const ReleaseFeed& feed, std::string* technical,
                                         const qv::platform::StopToken& stop) {
  // curl's --proto would refuse it too, with a text of its own.
  if (!feed.api_base.starts_with("https://"))
    return std::unexpected(fmt::format("the release feed {} is not https", feed.api_base));
  // The answer is staged in the update's own folder, which nobody else can enter.
  auto staging = update_temp_dir();
  if (!staging) return std::unexpected(staging.error().text());
  FetchRequest request = release_check_request(feed);
  request.stop = stop;
  auto answer = curl_fetch(request, *staging);
  if (!answer) {
    const qv::Error& e = answer.error();
    // A 404 is an answer about the repository, not a broken transfer, so it gets its own words and
    // leaves `technical` untouched.
    if (e.outer() == "GitHub answered" && e.message().find("404") != std::string::npos)
      return std::unexpected("no release was found for this repository");
    // Stored before the text is replaced by the player's words, as curl's own line would otherwise
    // be lost.
    if (technical) *technical = e.text();
    if (auto words = transfer_failure_words(e.message(), "the release feed")) return std::unexpected(std::move(*words));
    return std::unexpected(e.text());
  }
  return parse_release_answer(*answer);
}

void release_check_thread(qv::SharedSlot<ReleaseCheckOutcome> slot, const qv::platform::StopToken& stop) {
  if (stop.stop_requested()) return;
  std::string technical;
  auto outcome = check_latest_release(release_feed_from_environment(), &technical, stop);
  // Asked again after the transfer, because a stop ends curl and the failure this causes must
  // reach neither the log nor the slot.
  if (stop.stop_requested()) return;
  if (!technical.empty()) {
    std::ofstream log(update_log_path(), std::ios::app | std::ios::binary);
    log << "release check: " << technical << '\n';
  }
  slot.set(std::move(outcome));
}

}  // namespace tarnwick
