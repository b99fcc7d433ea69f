/*
 * Decides whether a file found in a mod's folder may be read, and takes its bytes under fixed
 * limits. The .sites reader and the refusal listing share one opener, which resolves the mod
 * folder and the file, requires the file to lie below the folder and then opens it from that root.
 * The budget for .sites files belongs to the caller and is passed by reference from one file to
 * the next. The shared opener and limit texts keep the reasons in a listing worded like those of a
 * failed read.
 */
#include "tarnwick/mods/mod_files.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "qv-core/utf8.h"
#include "qv-platform/dir_links.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Compares whole path components, so "/mods/ab" is not below "/mods/a", as a text prefix test
// would claim. Both paths must be resolved already, because ".." is compared like any other name.
bool at_or_below(const fs::path& root, const fs::path& path) {
  return std::mismatch(root.begin(), root.end(), path.begin(), path.end()).first == root.end();
}

bool lies_below(const fs::path& root, const fs::path& path) { return at_or_below(root, path) && root != path; }

// The open failed, for a reason the open itself decided; this only words it,
// from what stands under the name now.
std::string refusal_text(const fs::path& path, const qv::Error& error) {
  std::error_code ec;
  // symlink_status looks at the name itself, so a link that replaced the file after it was
  // resolved is worded as a link. A file that is gone, or a regular one, gets the opener's own
  // message.
  switch (fs::symlink_status(path, ec).type()) {
    case fs::file_type::symlink: return std::string(kLinksOutOfMod);
    case fs::file_type::fifo: return "a FIFO, not a regular file";
    case fs::file_type::character:
    case fs::file_type::block: return "a device, not a regular file";
    case fs::file_type::socket: return "a socket, not a regular file";
    case fs::file_type::directory: return "a folder, not a file";
    default: break;
  }
  return fmt::format("cannot read the file: {}", error.message());
}

qv::Error reason(std::string text, qv::ErrorKind kind = qv::ErrorKind::Generic) { return qv::Error(std::move(text), kind); }

// The system's text for a failed resolve, as qv::Error words OS errors.
std::string os_text(const std::error_code& ec) {
#if defined(_WIN32)
  return ec.message();
#else
  return qv::Error::os(ec.value()).message();
#endif
}

// The shift rounds down, which is exact for the limits used here: 4 << 20 gives "4 MiB".
std::string mib(uint64_t bytes) { return fmt::format("{} MiB", bytes >> 20); }

std::string sites_too_large(uint64_t size) {
  return fmt::format("the file is {} bytes; .sites files over {} are refused", size, mib(kMaxSitesFileSize));
}

std::string sites_over_budget() {
  return fmt::format("the mod's .sites files hold more than {} together; this one is not read",
                     mib(kMaxSitesBytesPerMod));
}

}  // namespace

bool mod_folder_is_link(const fs::path& mod) { return qv::platform::is_dir_link(mod); }

qv::Result<qv::File> open_mod_file(const fs::path& mod, const fs::path& file) {
  // Must come before canonical, which would resolve the link away and make everything behind it
  // appear to lie inside the mod.
  if (mod_folder_is_link(mod)) return qv::fail(reason(std::string(kModFolderIsLink)));
  std::error_code ec;
  // The root is resolved too, since a link in one of its parent folders would otherwise make the
  // comparison with the resolved file fail.
  const fs::path root = fs::canonical(mod, ec);
  if (ec) return qv::fail(reason(fmt::format("cannot read the file: {}", os_text(ec))));
  // Resolving names the file's place without opening anything: a link to a
  // FIFO or a device elsewhere is refused here, before any open.
  const fs::path target = fs::canonical(file, ec);
  if (ec) return qv::fail(reason(fmt::format("cannot read the file: {}", os_text(ec))));
  if (!lies_below(root, target)) return qv::fail(reason(std::string(kLinksOutOfMod)));
  auto opened = qv::File::open_below(root, target.lexically_relative(root));
  if (!opened) return qv::fail(reason(refusal_text(target, opened.error())));
  return opened;
}

qv::Result<qv::Bytes> read_bounded(const qv::File& file, uint64_t limit) {
  const auto too_large = [](uint64_t size) {
    return qv::fail(reason(fmt::format("the file is {} bytes", size), qv::ErrorKind::TooLarge));
  };
  if (file.size() > limit) return too_large(file.size());
  // One byte past the cap is room enough to see a file that grew.
  qv::Bytes bytes(std::min<uint64_t>(file.size(), limit) + 1);
  size_t got = 0;
  while (got < bytes.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on until zero bytes mark the
    // end or the buffer is full.
    auto n = file.read_some(got, std::span(bytes).subspan(got));
    if (!n) return qv::fail(reason(fmt::format("cannot read the file: {}", n.error().message())));
    if (*n == 0) break;
    got += *n;
    // A full buffer means the file grew, so there must be room for another read. With a limit of
    // 100 and a size of 10 at the start, the buffer goes 11, 22, 44, 88, 101; filling all 101
    // proves the file too large.
    if (got == bytes.size() && got <= limit) bytes.resize(std::min<uint64_t>(uint64_t{got} * 2, limit + 1));
  }
  if (got > limit) return too_large(std::max<uint64_t>(file.size(), got));
  bytes.resize(got);
  return bytes;
}

qv::Result<std::string> read_mod_sites_file(const fs::path& mod, const fs::path& file, uint64_t& budget) {
  const qv::File f = QV_TRY(open_mod_file(mod, file));
  // The limit per file is tested first, so a file over both limits is reported for its own size.
  if (f.size() > kMaxSitesFileSize) return qv::fail(reason(sites_too_large(f.size()), qv::ErrorKind::TooLarge));
  if (f.size() > budget) return qv::fail(reason(sites_over_budget(), qv::ErrorKind::TooLarge));
  // The smaller limit caps the read: with 3.5 MiB already spent, 512 KiB is left.
  auto bytes = read_bounded(f, std::min(kMaxSitesFileSize, budget));
  if (!bytes) {
    if (bytes.error().kind() != qv::ErrorKind::TooLarge) return qv::fail(std::move(bytes.error()));
    return qv::fail(reason(budget < kMaxSitesFileSize ? sites_over_budget() : sites_too_large(f.size() + 1),
                           qv::ErrorKind::TooLarge));
  }
  // Charged with the bytes actually read, and only after a successful read; the failures above
  // leave the budget as it was.
  budget -= bytes->size();
  std::string text(bytes->begin(), bytes->end());
  if (!qv::utf8_valid(text)) return qv::fail(reason("the file is not UTF-8 text"));
  return text;
}

// Goes on after a refusal, whereas collect_mod_sites stops at its first. A refused file is not
// charged, so a smaller one after it may still fit.
std::vector<RefusedModFile> refused_site_files(const fs::path& mod, std::span<const fs::path> files) {
  std::vector<RefusedModFile> out;
  uint64_t budget = kMaxSitesBytesPerMod;
  for (const fs::path& file : files) {
    auto f = open_mod_file(mod, file);
    std::string why;
    if (!f)
      why = f.error().message();
    else if (f->size() > kMaxSitesFileSize)
      why = sites_too_large(f->size());
    else if (f->size() > budget)
      why = sites_over_budget();
    else
      budget -= f->size();
    if (!why.empty()) out.push_back({mod_relative_text(mod, file), std::move(why)});
  }
  return out;
}

std::string mod_relative_text(const fs::path& mod, const fs::path& path) {
  fs::path relative = path.lexically_relative(mod);
  if (relative.empty() || *relative.begin() == "..") {
    // A folder found through a link inside the mod is held by its resolved path.
    std::error_code ec;
    const fs::path root = fs::canonical(mod, ec);
    // Only the parent is resolved, so a link is named by its own name and not by its target. The
    // root's error is tested first because a second canonical call would overwrite `ec`; if either
    // fails, the lexical result stands.
    const fs::path parent = ec ? fs::path() : fs::canonical(path.parent_path(), ec);
    if (!ec && at_or_below(root, parent)) relative = (parent / path.filename()).lexically_relative(root);
  }
  return qv::utf8_lossy(relative.generic_string());
}

}  // namespace tarnwick
