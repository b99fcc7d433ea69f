/*
 * Turns what a run gathered into text and files, and scans guest memory for words that point into
 * a table of host functions. Watches pairs a hit on a watched address with the later dispatch to
 * its return address, and both kinds of line use the same six-word memory dump. Snapshots and
 * traces share one register line format and go out through an output tree, where a file is
 * committed once its writes have succeeded. Guest addresses are checked against the memory size
 * before bytes are copied.
 */
#include "qv-boot/hle/host_state.h"
#include "qv-boot/run/trace.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "qv-core/files.h"
#include "qv-core/utf8.h"
#include "qv-platform/environment.h"

namespace qv::boot::detail {

namespace {

struct RecordText {
  const std::function<std::string(uint32_t)>& name_of;
  std::string operator()(const RecentTransfer& t) const { return fmt::format("{} {:#x} -> {:#x}", t.kind, t.from, t.to); }
  std::string operator()(const RecentHostCall& c) const {
    return fmt::format("[{:#x}] {}({:#x}, {:#x}, {:#x}, {:#x}) = {:#x} from {:#x}", c.thread, name_of(c.index), c.args[0],
                       c.args[1], c.args[2], c.args[3], c.result, c.site);
  }
  std::string operator()(const RecentBlockingCall& c) const {
    return fmt::format("[{:#x}] {}({:#x}, {:#x}) blocks", c.thread, name_of(c.index), c.x0, c.x1);
  }
  std::string operator()(const std::string& text) const { return text; }
};

std::optional<uint64_t> parse_hex(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // With any of the top four bits set, the shift for another digit would lose them. Leading
    // zeros never trip this, so length alone is no limit; 1f goes 0, 1, 31.
    if (value >> 60) return std::nullopt;  // a fifth hex digit beyond 64 bits
    value = value << 4 | d;
  }
  return value;
}

}  // namespace

std::vector<std::string> format_recent_records(std::span<const RecentRecord> records,
                                               const std::function<std::string(uint32_t)>& name_of) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(std::visit(RecordText{name_of}, r));
  return out;
}

std::string describe_guest_words(const lift::GuestMemory& memory, uint64_t address) {
  // One check covers all six words (6 x 8 bytes), so a block that only partly fits shows none of
  // them.
  if (!memory.fits(address, 48)) return "-";
  std::string out;
  for (unsigned k = 0; k < 6; ++k) {
    uint64_t word;
    std::memcpy(&word, memory.data() + address + 8 * k, 8);
    fmt::format_to(std::back_inserter(out), "{}{:x}", k ? " " : "", word);
  }
  return out;
}

std::vector<uint64_t> parse_peek_list(std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  // `<=` lets an empty last item through, and a start one past the end stops the loop. For 10,20
  // (size 5) start goes 0, 3, 6.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim_whitespace(text.substr(start, comma - start));
    start = comma + 1;
    while (item.starts_with("0x")) item.remove_prefix(2);
    if (item.empty() || item == "+" || item == "-") continue;
    if (item.front() == '+') item.remove_prefix(1);
    if (auto value = parse_hex(item)) out.push_back(*value);
  }
  return out;
}

void Watches::on_dispatch(lift::Interpreter& interp) {
  const uint64_t pc = interp.cpu.pc;
  const uint64_t thread = host(interp).current_thread;
  const auto& x = interp.cpu.x;
  const auto& memory = interp.machine.memory;
  // Returns come before the watch filter below, since a return address need not be watched itself.
  // The thread must match too: another thread passing the same address leaves the entry waiting.
  if (auto pending = pending_.find(pc); pending != pending_.end() && pending->second.thread == thread) {
    const uint64_t watched = pending->second.watched;
    pending_.erase(pending);
    // The second dump follows the pointer at x0 + 8. When those sixteen bytes do not fit, this
    // stays 0 and the line shows the words at address 0.
    uint64_t inner = 0;
    if (memory.fits(x[0], 16)) std::memcpy(&inner, memory.data() + x[0] + 8, 8);
    host(interp).host_log.push_back(fmt::format("watch {:#x} returned x0 {:#x} x1 {:#x}; [x0]: {}; [[x0+8]]: {}", watched,
                                               x[0], x[1], describe_guest_words(memory, x[0]),
                                               describe_guest_words(memory, inner)));
  }
  if (std::ranges::find(addresses_, pc) == addresses_.end()) return;
  const uint32_t count = ++hits_[pc];
  // Later hits are still counted but log no entry and arm no return line: hit 64 is logged, 65 is
  // not.
  if (count > kWatchHitsLogged) return;
  // On entry to a called function x30 holds the return address. The map has one entry per address,
  // so a later hit from the same call site replaces one still waiting.
  pending_[x[30]] = {pc, thread};
  // A64 instructions are four bytes, so x30 - 4 is the call itself: return address 0x1004 prints
  // as from 0x1000.
  host(interp).host_log.push_back(fmt::format(
      "watch {:#x} #{} thread {:#x}: x0 {:#x} x1 {:#x} x2 {:#x} x3 {:#x} x4 {:#x}, from {:#x}; [x0]: {}", pc, count,
      thread, x[0], x[1], x[2], x[3], x[4], x[30] - 4, describe_guest_words(memory, x[0])));
  // Read at every hit, so a developer can change what is peeked while a run is paused in a debugger.
  const auto peek = platform::env_text("QV_PEEK");
  if (!peek) return;
  for (uint64_t a : parse_peek_list(*peek))
    host(interp).host_log.push_back(fmt::format("  peek {:#x}: {}", a, describe_guest_words(memory, a)));
}

std::string register_line(uint64_t pc, uint64_t sp, uint32_t nzcv, const std::array<uint64_t, 31>& x,
                          const std::array<lift::VReg, 32>& v, std::optional<uint64_t> code_bytes) {
  std::string out = fmt::format("{:x} {:x} {:x}", pc, sp, nzcv);
  for (uint64_t r : x) fmt::format_to(std::back_inserter(out), " {:x}", r);
  for (const auto& r : v) fmt::format_to(std::back_inserter(out), " {:x}:{:x}", r[1], r[0]);
  if (code_bytes) fmt::format_to(std::back_inserter(out), " {:x}", *code_bytes);
  out += '\n';
  return out;
}

namespace {

Result<void> write_text(OutputTree& tree, std::string_view name, std::string_view text) {
  auto file = QV_TRY(tree.create_file(name));
  QV_TRY(file.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return file.commit();
}

// Every page holding a non-zero byte, as its address and its 4096 bytes.
Result<void> write_memory_pages(OutputTree& tree, const lift::GuestMemory& memory) {
  constexpr uint64_t kPage = 4096;
  auto file = QV_TRY(tree.create_file("mem.bin"));
  std::vector<uint8_t> buffer;
  const auto bytes = memory.bytes();
  for (uint64_t at = 0; at < bytes.size(); at += kPage) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(kPage, bytes.size() - at));
    const auto page = bytes.subspan(at, length);
    // Skipped pages leave no marker in the file, so a reader has to take an absent address as
    // zeros.
    if (std::ranges::all_of(page, [](uint8_t b) { return b == 0; })) continue;
    const size_t row = buffer.size();
    buffer.resize(row + 8 + kPage, 0);
    std::memcpy(buffer.data() + row, &at, 8);
    std::memcpy(buffer.data() + row + 8, page.data(), length);
    // Rows are 8 + 4096 = 4104 bytes, so the 4 MiB mark is reached at row 1023 and the buffer does
    // not grow with guest memory.
    if (buffer.size() >= (size_t{1} << 22)) {
      QV_TRY(file.write_all(buffer));
      buffer.clear();
    }
  }
  QV_TRY(file.write_all(buffer));
  return file.commit();
}

}  // namespace

Result<void> write_snapshot(const std::filesystem::path& dir, const lift::Interpreter& interp, uint64_t code_bytes,
                            uint64_t host_table, const std::vector<std::string>& stub_names) {
  const auto& cpu = interp.cpu;
  // The lambda lets a failure in the directory, the registers or the memory share one message; a
  // failure with the stubs is returned as it comes.
  auto written = [&]() -> Result<OutputTree> {
    auto tree = QV_TRY(OutputTree::open(dir));
    QV_TRY(write_text(tree, "regs.txt", register_line(cpu.pc, cpu.sp, cpu.nzcv, cpu.x, cpu.v, code_bytes)));
    QV_TRY(write_memory_pages(tree, interp.machine.memory));
    return tree;
  }();
  if (!written) return fail("writing the snapshot: {}", written.error().text());
  std::string stubs;
  for (size_t i = 0; i < stub_names.size(); ++i)
    fmt::format_to(std::back_inserter(stubs), "{:x} {}\n", host_table + 16 * i, stub_names[i]);
  return write_text(*written, "stubs.txt", stubs);
}

Result<void> write_trace_file(const std::filesystem::path& dir, const std::vector<lift::TraceEntry>& trace) {
  std::string text;
  for (const auto& t : trace) text += register_line(t.pc, t.sp, t.nzcv, t.x, t.v, std::nullopt);
  auto tree = QV_TRY(OutputTree::open(dir));
  return write_text(tree, "trace.txt", text);
}

GuestRange slot_search_range(const ModuleImage& image, uint64_t base) {
  const uint64_t data_end = image.data_base + image.data.size();
  uint64_t end = data_end;
  // The bss follows the data: offsets that put it elsewhere are damage, and the
  // search never reads more than a mebibyte past the data for them.
  if (image.bss_start && image.bss_end && *image.bss_end > *image.bss_start) {
    // The length is capped before it is added, then the sum is checked for wrapping. With data
    // ending at 0x5000 and a bss of 0x5000 to 0x905000, the end is 0x105000 before `base` is
    // added.
    const uint64_t bss_end = *image.bss_start + std::min(*image.bss_end - *image.bss_start, kSlotSearchBssBytes);
    if (bss_end > *image.bss_start) end = std::max(end, std::min(bss_end, data_end + kSlotSearchBssBytes));
  }
  return {base + image.data_base, base + end};
}

std::vector<ProcSlot> find_proc_slots(const lift::GuestMemory& memory, uint64_t from, uint64_t to,
                                      uint64_t runtime_slots, const std::vector<std::string>& runtime_names) {
  std::vector<ProcSlot> out;
  const uint64_t end = std::min(to, memory.size());
  const uint64_t r = runtime_slots;
  for (uint64_t at = from; at < end && end - at >= 8; at += 8) {
    uint64_t w;
    std::memcpy(&w, memory.data() + at, 8);
    // Equal low four bits mean the distance is a multiple of 16. With slots at 0x1000, the word
    // 0x1020 is function 2, while 0x1028 falls between slots and is passed over.
    if (w < r || w - r >= 16 * kRuntimeHostSlots || (w & 15) != (r & 15)) continue;
    const uint64_t k = (w - r) / 16;
    if (k < runtime_names.size()) out.push_back({at, runtime_names[k]});
  }
  return out;
}

}  // namespace qv::boot::detail
