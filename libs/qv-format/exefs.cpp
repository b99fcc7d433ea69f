/*
 * Turns a folder of extracted files into a sorted list of modules. read_exefs_dir decides from the
 * start of each regular file whether it is an NSO, copies the header fields into an ExefsModule
 * and sorts by compare_module_order, so segment contents are not decoded here. read_exefs_npdm
 * then works from the folder path kept in that result. A file that can't be read ends the listing
 * with an error, while one that doesn't parse is passed over.
 */
#include "qv-format/exefs.h"

#include <algorithm>
#include <system_error>

#include "qv-core/bytes.h"
#include "qv-format/package_file.h"
#include "qv-format/package_text.h"
#include "qv-format/nso.h"
#include "qv-format/nx_header.h"

namespace qv::format {

namespace {

// Only the header and the name bytes that usually follow it are read.
constexpr size_t kModuleProbeBytes = 512;

const char* codec_of(const NsoFile& nso, NsoSegment s) {
  // kNsoRude is one flag for the whole file, so it names the codec only of segments that are
  // compressed at all.
  if (!nso.compressed(s)) return "none";
  return (nso.flags() & kNsoRude) ? "rude" : "lz4";
}

ExefsModule describe(const NsoFile& nso, std::string file_name, std::filesystem::path path, uint64_t file_size) {
  ExefsModule m;
  m.file_name = std::move(file_name);
  m.path = std::move(path);
  m.module_name = nso.module_name();
  m.module_id = nso.module_id();
  size_t i = 0;
  for (NsoSegment s : {NsoSegment::Text, NsoSegment::Rodata, NsoSegment::Data}) {
    std::string codec = codec_of(nso, s);
    // Text and rodata in lz4 with plain data give codecs {lz4, none} but segment_codecs {lz4, lz4,
    // none}.
    if (std::find(m.codecs.begin(), m.codecs.end(), codec) == m.codecs.end()) m.codecs.push_back(codec);
    m.segment_codecs[i++] = std::move(codec);
  }
  m.file_size = file_size;
  m.text_size = nso.text().size;
  m.rodata_size = nso.rodata().size;
  m.data_size = nso.data().size;
  m.bss_size = nso.bss_size();
  m.flags = nso.flags();
  return m;
}

std::string entry_name(const std::filesystem::path& p) {
  const std::string raw = p.filename().string();
  return utf8_lossy({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

bool is_regular(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link is not listed, even one that leads to a module.
  return e.symlink_status(ec).type() == std::filesystem::file_type::regular;
}

}  // namespace

int module_order_key(std::string_view name) {
  if (name == "main") return 0;
  if (name.starts_with("subsdk")) return 100;
  if (name == "rtld") return 900;
  if (name == "sdk") return 901;
  return 500;
}

// Within one rank the order is by bytes, not by number: subsdk10 comes before subsdk9.
bool compare_module_order(std::string_view a, std::string_view b) {
  const int ka = module_order_key(a), kb = module_order_key(b);
  if (ka != kb) return ka < kb;
  return a < b;  // string_view compares bytes as unsigned char
}

Result<ExefsDir> read_exefs_dir(const std::filesystem::path& dir) {
  ExefsDir out;
  out.path = dir;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec).context("reading ExeFS directory {}", dir.string()));
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(os_error(ec));
    const auto& entry = *it;
    if (!is_regular(entry)) continue;
    std::string name = entry_name(entry.path());
    if (name.ends_with(".npdm")) {
      out.has_npdm = true;
      continue;
    }
    auto file = QV_TRY(open_package(entry.path()));  // the OS error, as a listing failure
    Bytes head(std::min<uint64_t>(file.size(), kModuleProbeBytes));
    QV_TRY(file.read_into(0, head));
    auto nso = NsoFile::parse(head);
    if (!nso) continue;  // not a module
    const uint64_t size = entry.file_size(ec);
    if (ec) return fail(os_error(ec));
    out.modules.push_back(describe(*nso, std::move(name), entry.path(), size));
  }
  // A failed increment makes the iterator equal to end, so its error shows up here, after the
  // loop.
  if (ec) return fail(os_error(ec));
  std::stable_sort(out.modules.begin(), out.modules.end(),
                   [](const ExefsModule& a, const ExefsModule& b) { return compare_module_order(a.file_name, b.file_name); });
  return out;
}

Result<std::optional<Npdm>> read_exefs_npdm(const ExefsDir& dir) {
  const auto path = dir.path / "main.npdm";
  std::error_code ec;
  const auto st = std::filesystem::status(path, ec);
  if (ec || st.type() != std::filesystem::file_type::regular) return std::optional<Npdm>();
  auto bytes = QV_TRY(read_file(path));
  // A main.npdm that exists but doesn't parse is an error, not nullopt.
  return std::optional<Npdm>(QV_TRY(Npdm::parse(bytes)));
}

}  // namespace qv::format
