/*
 * Turns the report of a run into indented JSON and stores it as last-boot.json in a data folder.
 * The report is copied first and the fields that can hold guest bytes are mended in that copy, so
 * the caller's report keeps its raw text. The finished text then goes to disk in one atomic write,
 * and an error while building it returns before the old file is touched.
 */
#include "tarnwick/gamedata/boot_report.h"

#include <type_traits>
#include <variant>

#include "qv-core/files.h"
#include "qv-core/json_writer.h"
#include "qv-core/utf8.h"

namespace tarnwick {

namespace {

namespace stops = qv::boot::stops;

// Guest memory can hold any bytes, and a JSON string must be UTF-8.
void mend(std::string& text) {
  if (!qv::utf8_valid(text)) text = qv::utf8_lossy(text);
}
void mend(std::vector<std::string>& lines) {
  for (auto& line : lines) mend(line);
}

// A stop kind without a branch here passes through unchanged and still compiles, so a new kind
// that carries guest text needs its own branch.
void mend(qv::boot::Stop& stop) {
  std::visit(
      [](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, stops::LeftText>) {
          if (s.segment) mend(*s.segment);
        } else if constexpr (std::is_same_v<S, stops::Fault>) {
          mend(s.message);
        } else if constexpr (std::is_same_v<S, stops::Halted>) {
          mend(s.reason);
        } else if constexpr (std::is_same_v<S, stops::Deadlock>) {
          mend(s.waits);
        } else if constexpr (std::is_same_v<S, stops::Blocked>) {
          mend(s.import);
        } else if constexpr (std::is_same_v<S, stops::HostFault>) {
          mend(s.import);
          mend(s.message);
        }
      },
      stop);
}

// A text field added to the report has to be listed here too if the guest can fill it.
qv::boot::RunReport mended(qv::boot::RunReport r) {
  mend(r.module);
  mend(r.stop);
  mend(r.trace);
  for (auto& e : r.externals) mend(e.kind);
  for (auto& c : r.import_calls) mend(c.name);
  mend(r.phases);
  mend(r.phase);
  mend(r.recent);
  mend(r.host_log);
  mend(r.thread_states);
  mend(r.resolved);
  for (auto& p : r.proc_slots) mend(p.name);
  return r;
}

}  // namespace

qv::Result<std::string> boot_report_text(const qv::boot::RunReport& report) {
  qv::json::Writer w(qv::json::Layout::indented, 2);
  qv::boot::write(w, mended(report));
  return std::move(w).finish();
}

qv::Result<void> write_boot_report(const std::filesystem::path& data_dir, const qv::boot::RunReport& report) {
  const std::string text = QV_TRY(boot_report_text(report));
  // Through a temporary: a crash or a full disk leaves the previous report whole.
  return qv::write_file_atomic(data_dir / "last-boot.json", text);
}

}  // namespace tarnwick
