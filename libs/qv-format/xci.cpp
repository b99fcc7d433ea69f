/*
 * Finds the header of a card image, follows it to the root HFS0 partition and from there to the
 * `secure` partition, whose entries are what unpack passes on. The steps of open depend on each
 * other in order: the card base locates the header, the header gives the root offset, and a root
 * entry gives the bounds of `secure`. An opened image keeps the two parsed partitions, the path
 * and the file size.
 */
#include "qv-format/xci.h"

#include <cstring>

#include "qv-core/checked.h"
#include "qv-format/package_text.h"

namespace qv::format {
namespace {

constexpr uint64_t kMagicOffset = 0x100;  // "HEAD", from the card base
constexpr uint64_t kAlternateBase = 0x1000;

// The card header: kXciHeaderSize bytes at the card base, little-endian;
// only the root partition offset is read (the magic was found before).
struct XciCardHeader {
  uint64_t root_partition_offset = 0;  // 0x130, from the card base

  static Result<XciCardHeader> read(ByteSpan bytes) {
    ByteReader r(bytes, 0x130);
    XciCardHeader h;
    h.root_partition_offset = QV_TRY(r.u64());
    return h;
  }
};

}  // namespace

Result<uint64_t> find_xci_header(const File& file, uint64_t file_size) {
  auto none = [] { return fail("no XCI card header (`HEAD` at 0x100) was found"); };
  for (uint64_t base : {uint64_t{0}, kAlternateBase}) {
    // The bases are tried in rising order, so a file too short for this one is too short for the
    // next as well. The second base needs 0x1000 + 0x100 + 4 = 0x1104 bytes.
    if (file_size < base + kMagicOffset + 4) return none();
    Bytes magic = QV_TRY(file.read_exact_at(base + kMagicOffset, 4));
    if (std::memcmp(magic.data(), "HEAD", 4) == 0) return base;
  }
  return none();
}

bool is_xci(const std::filesystem::path& path) {
  auto file = File::open(path);
  return file && find_xci_header(*file, file->size()).has_value();
}

Result<XciImage> XciImage::open(const std::filesystem::path& path) {
  const std::string shown = path.string();
  File file = QV_TRY(File::open(path));  // "opening {}" around the OS error
  const uint64_t size = file.size();
  if (size < kXciHeaderSize) return fail("{} is too small to be a .xci", shown);
  uint64_t base = QV_TRY_CONTEXT(find_xci_header(file, size), "{} is not a readable .xci", shown);
  const XciCardHeader header = QV_TRY(XciCardHeader::read(QV_TRY(read_at(file, base, kXciHeaderSize))));

  // The offset comes from the file, so the sum is checked for overflow before the range test: base
  // 0x1000 plus 0xFFFFFFFFFFFFF000 would wrap to 0 and pass that test.
  auto root_offset = checked_add(base, header.root_partition_offset);
  if (!root_offset) return fail("the .xci root partition offset overflows");
  if (*root_offset >= size) return fail("the .xci root partition is outside the file");

  XciImage image;
  image.root_ = QV_TRY_CONTEXT(read_hfs0(file, *root_offset, size), "reading the root partition of {}", shown);
  // Points into image.root_.entries, so root_ must stay unchanged until the last use below.
  const PartitionEntry* secure = nullptr;
  for (const auto& e : image.root_.entries) {
    if (equals_ascii_ignoring_case(e.name, "secure")) {
      secure = &e;
      break;
    }
  }
  if (!secure) return fail("{} has no `secure` partition", shown);
  if (secure->size < kPartitionHeaderSize) return fail("the `secure` partition of {} is empty", shown);
  image.secure_ = QV_TRY_CONTEXT(read_hfs0(file, secure->offset, secure->offset + secure->size),
                                 "reading the secure partition of {}", shown);
  if (image.secure_.entries.empty()) return fail("the `secure` partition of {} holds no files", shown);
  image.path_ = path;
  image.file_size_ = size;
  return image;
}

Result<UnpackSummary> XciImage::unpack(const std::filesystem::path& destination, const UnpackHooks& hooks) const {
  return unpack_game(path_, secure_.entries, kKind, destination, hooks);
}

}  // namespace qv::format
