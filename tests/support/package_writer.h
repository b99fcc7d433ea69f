#pragma once
// Writers of synthetic game packages for tests: PFS0 and HFS0 tables, RomFS
// images, plaintext NCAs, .nsp packages and .xci card images. Built from the
// formats' layouts; every test makes its own inputs.

#include <cstdint>
#include <string>
#include <vector>

#include "qv-core/bytes.h"
#include "tests/support/byte_noise.h"

namespace qv::test {

struct NamedBytes {
  std::string name;  // partition file name, or RomFS path with '/' separators
  Bytes data;
};

Bytes bytes_of(std::string_view text);

// A PFS0 table with its files (24-byte entries).
Bytes build_pfs0(const std::vector<NamedBytes>& files);
// An HFS0 table with its files (64-byte entries, hashes left zero).
Bytes build_hfs0(const std::vector<NamedBytes>& files);

// A RomFS image laid out as real ones are: header, file data from 0x200, then
// the directory and file tables. `layout` (optional) receives where the
// tables went, for tests that damage them.
struct RomfsLayout {
  uint64_t dir_table = 0;   // image offset of the directory metadata table
  uint64_t dir_size = 0;
  uint64_t file_table = 0;  // image offset of the file metadata table
  uint64_t file_size = 0;
  uint64_t data = 0;        // image offset of the file data
  std::vector<uint32_t> dir_offsets;   // table offset of each directory, root first, in path order
  std::vector<uint32_t> file_offsets;  // table offset of each file, in the given order
};
Bytes build_romfs(const std::vector<NamedBytes>& files, RomfsLayout* layout = nullptr);

enum class NcaContent : uint8_t { Program = 0, Meta = 1, Control = 2, Manual = 3, Data = 4, PublicData = 5 };

// One NCA section: its 512-byte file-system header and its bytes.
struct NcaSectionContents {
  Bytes fs_header;
  Bytes data;
};
// A section header for an ExeFS (version 2, PFS0 after a 0x200-byte hash table) and its data.
NcaSectionContents exefs_section(const Bytes& pfs0);
// An IVFC section over a RomFS image (hash levels, then the data level last).
NcaSectionContents romfs_section(const Bytes& romfs);

struct NcaLayout {
  uint8_t content_type = 0;
  uint64_t program_id = 0x0100ABCD00010000;
  uint8_t crypto_type = 0;
  char magic[4] = {'N', 'C', 'A', '3'};
  std::vector<NcaSectionContents> sections;  // at most 4
};
Bytes build_nca(const NcaLayout& contents);

// The usual three: a program NCA (ExeFS PFS0 and IVFC RomFS; no RomFS when
// `romfs` is empty), a control NCA whose RomFS holds control.nacp, and an
// add-on NCA with a RomFS.
Bytes program_nca(const std::vector<NamedBytes>& exefs, const std::vector<NamedBytes>& romfs,
                  uint64_t program_id = 0x0100ABCD00010000);
Bytes control_nca(const Bytes& nacp, uint64_t program_id = 0x0100ABCD00010000);
Bytes data_nca(const std::vector<NamedBytes>& romfs, uint64_t program_id = 0x0100ABCD00011001);

// An .nsp: a PFS0 of the given files (NCAs named *.nca and anything else).
Bytes build_nsp(const std::vector<NamedBytes>& files);
// An .xci: card header at `base` (0 or 0x1000), root HFS0 with update,
// normal and secure partitions; the secure one holds `files`.
Bytes build_xci(const std::vector<NamedBytes>& files, uint64_t base = 0);

// A small game: main, main.npdm and rtld in the ExeFS, a RomFS tree with
// nested folders, and control.nacp; the same NCAs for .nsp and .xci.
std::vector<NamedBytes> sample_game_ncas();

}  // namespace qv::test
