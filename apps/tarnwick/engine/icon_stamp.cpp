/*
 * Builds the launcher's .ico into the program and writes it into the built game's executable as
 * icon resources. launcher_icon views the embedded bytes, icon_group_resources turns them into
 * images with ids and a matching directory, and stamp_game_icon compares that directory with the
 * one in the file before it replaces anything. A mutex is held for the whole stamp.
 */
#include "tarnwick/engine/icon_stamp.h"

#include <mutex>

#include "qv-core/utf8.h"
#include "qv-platform/game_process.h"
#include "qv-platform/resources.h"
#include "tarnwick/data/engine_folder.h"

#ifdef _WIN32
// PE's read-only data; its assembler has no .previous.
#define TW_ICON_SECTION ".section .rdata,\"dr\"\n"
#define TW_ICON_BACK ".text"
#else
#define TW_ICON_SECTION ".section .rodata\n"
#define TW_ICON_BACK ".previous"
#endif
#define TW_ICON_STR2(x) #x
// The extra step expands TW_ICON_FILE to its value first; using # directly would give the macro's
// name as text.
#define TW_ICON_STR(x) TW_ICON_STR2(x)
// The two labels enclose the file's bytes, so their distance is its size. The section is switched
// back at the end so that later code does not land in read-only data.
asm(TW_ICON_SECTION ".balign 16\n"
    ".global tw_launcher_icon\ntw_launcher_icon:\n"
    ".incbin \"" TW_ICON_STR(TW_ICON_FILE) "\"\n"
    ".global tw_launcher_icon_end\ntw_launcher_icon_end:\n" TW_ICON_BACK);
extern "C" const uint8_t tw_launcher_icon[], tw_launcher_icon_end[];

namespace tarnwick {

namespace fs = std::filesystem;
using qv::platform::kResourceGroupIcon;
using qv::platform::kResourceIcon;
using qv::platform::ResourceEntry;

namespace {

constexpr size_t kImages = 7;
constexpr uint16_t kDefaultLanguage = 1033;

// The top byte is widened before its shift, because a value of 128 or more would reach the sign
// bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
void put16(qv::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(qv::Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}

std::string display(const fs::path& p) { return qv::utf8_lossy(p.string()); }

// The start-up thread, Play and the build task may stamp at once: the stamp
// reads, compares and rewrites the file, so one at a time.
std::mutex g_stamp_mutex;

}  // namespace

qv::ByteSpan launcher_icon() {
  return {tw_launcher_icon, static_cast<size_t>(tw_launcher_icon_end - tw_launcher_icon)};
}

std::optional<IconResources> icon_group_resources(qv::ByteSpan ico, uint16_t first) {
  // A 6-byte header and seven 16-byte entries make 118 bytes, the least that can be indexed below.
  if (ico.size() < 6 + 16 * kImages) return std::nullopt;
  IconResources out;
  put16(out.group, 0);
  put16(out.group, 1);
  put16(out.group, kImages);
  for (size_t i = 0; i < kImages; ++i) {
    const uint8_t* entry = ico.data() + 6 + 16 * i;
    // Held in 64 bits so that the sum of two 32-bit values can't wrap and slip past the bounds
    // test.
    const uint64_t length = le32(entry + 8), offset = le32(entry + 12);
    if (offset + length > ico.size()) return std::nullopt;
    const auto id = static_cast<uint16_t>(first + i);
    out.images.emplace_back(id, ico.subspan(offset, length));
    // The first 8 bytes of an entry are the same in both formats; the 4-byte file offset at its
    // end becomes a 2-byte id. That makes 14 bytes each, and 6 + 7 * 14 = 104.
    out.group.insert(out.group.end(), entry, entry + 8);
    put32(out.group, static_cast<uint32_t>(length));
    put16(out.group, id);
  }
  return out;
}

std::optional<IconResources> icon_group_resources(uint16_t first) { return icon_group_resources(launcher_icon(), first); }

qv::Result<bool> stamp_game_icon() {
  std::lock_guard lock(g_stamp_mutex);
  const auto engine = locate_engine();
  if (!engine) return qv::fail("the engine was not found");
  const fs::path exe = built_game_exe_path(*engine);
  std::error_code ec;
  const auto status = fs::symlink_status(exe, ec);
  // symlink_status looks at the link itself, so a linked executable is left alone.
  if (ec || fs::is_directory(status) || fs::is_symlink(status) || !fs::exists(status)) return false;
  if (qv::platform::find_game_process(exe.parent_path())) return false;

  std::vector<ResourceEntry> groups, icons;
  std::optional<qv::Bytes> current;
  ResourceEntry group{uint16_t{1}, kDefaultLanguage};
  uint16_t first = 1;
  {
    auto module = qv::platform::ResourceModule::open(exe);
    if (!module) return qv::fail("could not open {}: {}", display(exe), module.error().text());
    groups = module->list(kResourceGroupIcon);
    icons = module->list(kResourceIcon);
    // Reuses the first group's name and language, and below the lowest numeric icon id: with 5, 3
    // and 9 present the new images get 3 to 9.
    if (!groups.empty()) group = groups.front();
    bool any_id = false;
    for (const auto& icon : icons)
      if (const auto* id = std::get_if<uint16_t>(&icon.name); id && (!any_id || *id < first)) {
        first = *id;
        any_id = true;
      }
    current = module->find(kResourceGroupIcon, group);
  }  // unloaded before the file is updated

  const auto fresh = icon_group_resources(first);
  if (!fresh) return qv::fail("Tarnwick's icon is not a valid .ico");
  // Compares the directory, not the image bytes, and a second group also calls for a new stamp.
  if (current && *current == fresh->group && groups.size() == 1) return false;

  auto update = qv::platform::ResourceUpdate::begin(exe);
  if (!update) return qv::fail("could not update {}: {}", display(exe), update.error().text());
  // The old entries go first, since the new ids can overlap them and leftover images would stay in
  // the file.
  for (const auto& icon : icons) update->remove(kResourceIcon, icon);
  for (const auto& g : groups) update->remove(kResourceGroupIcon, g);
  for (const auto& [id, bytes] : fresh->images) update->add(kResourceIcon, {id, group.language}, bytes);
  update->add(kResourceGroupIcon, group, fresh->group);
  if (auto done = update->commit(); !done) return qv::fail("could not write {}: {}", display(exe), done.error().text());
  qv::platform::notify_associations_changed();
  return true;
}

void stamp_icon_thread() { (void)stamp_game_icon(); }

}  // namespace tarnwick
