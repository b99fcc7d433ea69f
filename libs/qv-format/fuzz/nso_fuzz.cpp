// libFuzzer target: one input is parsed as an NSO module and its three
// segments are decoded.
#include <cstdint>

#include "tests/support/fuzz_io.h"
#include "qv-format/nso.h"
#include "tests/support/nso_writer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  const qv::Bytes text = qv::fuzz::text_bytes("text text text text segment bytes"), ro = qv::fuzz::text_bytes("rodata");
  qv::test::NsoContents plain;
  plain.module_name = "main";
  plain.text = {text, false, 0};
  plain.rodata = {ro, false, 0x1000};
  plain.data = {qv::Bytes(40, 0), false, 0x2000};
  plain.bss_size = 0x100;
  qv::fuzz::write_bytes(dir / "plain.nso", qv::test::write_nso(plain));
  // Each seed is built from the one before: this one compresses all three segments and pads the
  // name.
  qv::test::NsoContents lz4 = plain;
  lz4.text.lz4 = lz4.rodata.lz4 = lz4.data.lz4 = true;
  lz4.name_padding = 3;
  qv::fuzz::write_bytes(dir / "lz4.nso", qv::test::write_nso(lz4));
  // The rude seed keeps text and rodata compressed but stores data plain, so one file mixes both
  // kinds of segment.
  lz4.rude = true;
  lz4.data.lz4 = false;
  qv::fuzz::write_bytes(dir / "rude.nso", qv::test::write_nso(lz4));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto nso = qv::format::NsoFile::parse({data, size});
  if (!nso) return 0;
  // Each result is dropped, so a segment that fails to decode doesn't keep the next from being
  // tried.
  for (auto s : {qv::format::NsoSegment::Text, qv::format::NsoSegment::Rodata, qv::format::NsoSegment::Data})
    (void)nso->segment(s);
  return 0;
}
