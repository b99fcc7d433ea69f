/*
 * Checks reading NCA headers and choosing NCAs by kind from whole packages. The header test
 * changes a few bytes of a good NCA, saves it and compares the fields or the full refusal text.
 * The selection tests pack NCAs made by nca_of into .nsp and .xci files, then ask NspPackage and
 * XciImage for the program, control and data NCAs or a description. A package file has to stay in
 * place after open, because later calls read it again.
 */
#include "qv-format/nca.h"

#include <gtest/gtest.h>

#include "qv-format/nsp.h"
#include "qv-format/xci.h"
#include "tests/support/error_text.h"
#include "tests/support/package_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using qv::Bytes;
using qv::test::NamedBytes;

// Builds an NCA with a single RomFS section that holds one file. In these tests type 0 reads back
// as program, 1 as meta, 2 as control, 4 as data, 5 as public data and 9 as unknown.
Bytes nca_of(uint8_t type, uint64_t program_id = 0x0100000000001000) {
  qv::test::NcaLayout contents;
  contents.content_type = type;
  contents.program_id = program_id;
  contents.sections.push_back(qv::test::romfs_section(qv::test::build_romfs({{"f", qv::test::bytes_of("f")}})));
  return qv::test::build_nca(contents);
}

TEST(NcaHeader, ReadsKindSectionsAndRefusesBadHeaders) {
  qv::test::TempDir dir;
  Bytes good = qv::test::sample_game_ncas()[0].data;
  // Passes the edited length as the NCA's size, so the size limit always matches the bytes just
  // saved.
  auto read = [&](const Bytes& b) {
    qv::test::write_file(dir / "n.nca", b);
    auto file = qv::File::open(dir / "n.nca");
    return qv::format::read_nca_header(*file, "n.nca", 0, b.size());
  };
  auto info = read(good);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->kind, qv::format::ContentKind::Program);
  EXPECT_EQ(info->program_id, 0x0100ABCD00010000u);
  ASSERT_EQ(info->sections.size(), 2u);
  // Section data starts right after the header: 0x200 plus the 2560 (0xA00) header bytes read
  // there is 0xC00.
  EXPECT_EQ(info->sections[0].offset, 0xC00u);
  EXPECT_EQ(info->sections[1].offset, info->sections[0].offset + info->sections[0].size);

  for (char fourth : {'0', '2', '3', 'Z'}) {  // only "NCA" is compared
    Bytes b = good;
    b[0x203] = static_cast<uint8_t>(fourth);
    EXPECT_TRUE(read(b)) << fourth;
  }
  Bytes unknown = good;
  // The content type byte. An unlisted number is no error: kind becomes Unknown and content_type
  // keeps the raw 9.
  unknown[0x205] = 9;
  EXPECT_EQ(read(unknown)->kind, qv::format::ContentKind::Unknown);
  EXPECT_EQ(read(unknown)->content_type, 9);
  Bytes none = good;
  // Copies the start of each of the four section entries over its end. An entry whose start equals
  // its end is empty and is left out of sections.
  for (int i = 0; i < 4; ++i) qv::store_le<uint32_t>(none.data() + 0x244 + 16 * i, qv::load_le<uint32_t>(none.data() + 0x240 + 16 * i));
  EXPECT_TRUE(read(none)->sections.empty());

  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string text;
  };
  // Each edit hits one header field: 0x200 the magic, 0x206 the crypto type, 0x208 the declared
  // size, 0x244 the end of the first section. The last case cuts the file to 0x800 (2048) bytes,
  // while a 2560-byte read at 0x200 needs 3072.
  const std::vector<Case> cases = {
      {"no magic", [](Bytes& b) { b[0x200] = 0x5C; },
       "n.nca is not a plaintext NCA: an encrypted retail package cannot be unpacked"},
      {"crypto type", [](Bytes& b) { b[0x206] = 2; },
       "n.nca is encrypted (NCA crypto type 2): decrypt the dump first; this launcher never asks for keys"},
      {"content size", [&](Bytes& b) { qv::store_le<uint64_t>(b.data() + 0x208, b.size() + 1); },
       fmt::format("n.nca declares {} bytes but only {} are in the package", good.size() + 1, good.size())},
      {"section past the NCA", [](Bytes& b) { qv::store_le<uint32_t>(b.data() + 0x244, 0xFFFFFFFF); },
       "a section of n.nca runs past its NCA"},
      {"truncated header", [](Bytes& b) { b.resize(0x800); },
       "reading 2560 bytes at 0x200: failed to fill whole buffer (2560 bytes at 0x200 of a 2048-byte file)"},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    qv::test::write_file(dir / "n.nca", b);
    auto file = qv::File::open(dir / "n.nca");
    // The size passed is that of the undamaged NCA even for the truncated case, so the refusal
    // comes from the file read running short and not from a smaller package limit.
    EXPECT_EQ(qv::test::error_text(qv::format::read_nca_header(*file, "n.nca", 0, good.size())), c.text) << c.what;
  }
}

TEST(NcaSelection, PicksByKindAndDescribes) {
  qv::test::TempDir dir;
  Bytes encrypted = nca_of(0);
  encrypted[0x206] = 1;
  Bytes small = nca_of(4);
  // One byte under the 3072 (0xC00) at which a header ends.
  small.resize(3071);  // not an NCA entry: skipped without a message
  // Order matters here: enc.nca stands before prog.nca so that the program search has to get past
  // it. Only meta.nca carries the id ending in 2000, which is the title describe() prints.
  std::vector<NamedBytes> files = {
      {"meta.nca", nca_of(1, 0x0100000000002000)}, {"enc.nca", encrypted},       {"prog.nca", nca_of(0)},
      {"ctrl.nca", nca_of(2)},                     {"dlc.nca", nca_of(4)},        {"pub.nca", nca_of(5)},
      {"odd.nca", nca_of(9)},                      {"tiny.nca", small},           {"other.NCA", nca_of(2)},
      {"readme.txt", qv::test::bytes_of("hi")}};
  qv::test::write_file(dir / "p.nsp", qv::test::build_nsp(files));
  auto nsp = qv::format::NspPackage::open(dir / "p.nsp");
  ASSERT_TRUE(nsp);

  // The encrypted NCA before the program one does not hide it, but fails the full listing.
  auto program = nsp->program_nca();
  ASSERT_TRUE(program) << program.error().text();
  EXPECT_EQ(program->name, "prog.nca");
  const std::string enc_text =
      "enc.nca is encrypted (NCA crypto type 1): decrypt the dump first; this launcher never asks for keys";
  EXPECT_EQ(qv::test::error_text(nsp->list_ncas()), enc_text);
  EXPECT_EQ(qv::test::error_text(nsp->describe()), enc_text);
  auto control = nsp->control_nca();
  ASSERT_TRUE(control && *control);
  EXPECT_EQ((*control)->name, "ctrl.nca");

  // Drops enc.nca, the second entry, because list_ncas and describe fail as long as it is present.
  files.erase(files.begin() + 1);
  qv::test::write_file(dir / "p.nsp", qv::test::build_nsp(files));
  qv::test::write_file(dir / "p.xci", qv::test::build_xci(files));
  nsp = qv::format::NspPackage::open(dir / "p.nsp");
  auto xci = qv::format::XciImage::open(dir / "p.xci");
  ASSERT_TRUE(nsp && xci);
  // other.NCA counts only in the card image.
  EXPECT_EQ(*nsp->describe(), ".nsp, title 0100000000002000, 6 NCAs (meta, program, control, data, public data, unknown)");
  // Nine entries remain. tiny.nca and readme.txt do not count, which leaves seven, with other.NCA
  // last as a second control NCA.
  EXPECT_EQ(*xci->describe(),
            ".xci, title 0100000000002000, 7 NCAs (meta, program, control, data, public data, unknown, control)");
  // Both the data and the public data kinds qualify, in package order.
  auto dlc = nsp->data_ncas();
  ASSERT_TRUE(dlc);
  ASSERT_EQ(dlc->size(), 2u);
  EXPECT_EQ((*dlc)[0].name, "dlc.nca");
  EXPECT_EQ((*dlc)[1].name, "pub.nca");
}

// Without a program NCA the text depends on the package type. If an NCA could not be read, its own
// refusal is reported instead, since it may have been the program.
TEST(NcaSelection, MissingProgramTexts) {
  qv::test::TempDir dir;
  Bytes encrypted = nca_of(0);
  // Breaks the magic, so p.nca fails as not plaintext before its type matters.
  encrypted[0x200] = 0;
  const std::vector<NamedBytes> dlc_only = {{"dlc.nca", nca_of(4)}};
  qv::test::write_file(dir / "d.nsp", qv::test::build_nsp(dlc_only));
  qv::test::write_file(dir / "d.xci", qv::test::build_xci(dlc_only));
  qv::test::write_file(dir / "e.nsp", qv::test::build_nsp({{"dlc.nca", nca_of(4)}, {"p.nca", encrypted}}));
  auto d = qv::format::NspPackage::open(dir / "d.nsp");
  auto x = qv::format::XciImage::open(dir / "d.xci");
  auto e = qv::format::NspPackage::open(dir / "e.nsp");
  ASSERT_TRUE(d && x && e);
  // unpack stops with the same text that program_nca gives, so it needs no separate check for a
  // package without a program.
  EXPECT_EQ(qv::test::error_text(d->unpack(dir / "out", {})),
            (dir / "d.nsp").string() +
                " holds no program NCA; this is not a game package (a DLC or update alone cannot be recompiled)");
  EXPECT_EQ(qv::test::error_text(x->program_nca()),
            (dir / "d.xci").string() +
                " holds no program NCA; this is not a game card image (a DLC or update alone cannot be recompiled)");
  EXPECT_EQ(qv::test::error_text(e->program_nca()),
            "p.nca is not a plaintext NCA: an encrypted retail package cannot be unpacked");
  // A missing control NCA is a success with an empty value, unlike a missing program NCA.
  auto none = d->control_nca();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Every operation reopens the package: once it is gone, the bare OS error.
  std::filesystem::remove(dir / "d.nsp");
  auto gone = d->list_ncas();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), qv::ErrorKind::Os);
  EXPECT_TRUE(gone.error().context_lines().empty());
}

}  // namespace
