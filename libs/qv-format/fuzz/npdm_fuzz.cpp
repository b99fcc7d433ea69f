// libFuzzer target: one input is parsed as an NPDM.
#include <cstdint>

#include "tests/support/fuzz_io.h"
#include "qv-format/npdm.h"
#include "tests/support/nso_writer.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto dir = qv::fuzz::seed_dir();
  if (dir.empty()) return 0;
  qv::fuzz::write_bytes(dir / "app.npdm", qv::test::write_npdm("Application", 1, 0x1234, 7));
  qv::fuzz::write_bytes(dir / "sys.npdm", qv::test::write_npdm("sysmodule", 0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The kind code is there only once parsing has succeeded, so rejected input ends here. For
  // accepted input the text lookup also runs on whatever code the bytes gave.
  if (auto npdm = qv::format::Npdm::parse({data, size})) (void)qv::format::npdm_kind_text(npdm->kind_code);
  return 0;
}
