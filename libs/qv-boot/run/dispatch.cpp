// The dispatch loop of a run: each cycle either serves a host call (an import
// slot, a run-time host function, a supervisor call) or runs the guest code
// at pc, natively compiled or in the interpreter; between cycles it enforces
// the budgets, the cancel flag and the guest threads' time slices, and it ends
// in one Stop. The diagnostics of diagnostics.h hook into the same cycles.
//
// Sections: loop state; host calls; the cycle; the report; run_module.

#include <algorithm>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/run/native.h"
#include "qv-boot/run/run_world.h"
#include "qv-boot/run/spin.h"
#include "qv-boot/run/trace.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/decoder.h"
#include "qv-lift/scan.h"
#include "qv-platform/environment.h"

namespace qv::boot {
namespace {

constexpr uint32_t kCancelCheckCycles = 4096;
constexpr uint64_t kTimeSliceSteps = 200000;
constexpr uint64_t kSharedCycleSteps = 200000;  // a cycle's budget while other threads live
constexpr uint64_t kSoleCycleSteps = 0x100000;
constexpr size_t kHotFunctions = 12;
constexpr size_t kMaxExternals = 64;

// ---- Loop state -------------------------------------------------------------------

struct CallCount {
  uint64_t calls = 0, first_from = 0;
};
struct HostTarget {
  uint32_t index = 0;
  HleHandler handler = nullptr;
  CallCount* count = nullptr;  // in import_counts_, whose elements never move
};
struct Hot {
  uint64_t entries = 0, instructions = 0;
};
// An import stub as the static linker writes it: adrp x16, slot page; ldr x17, [x16, slot offset];
// add x16, x16, slot offset; br x17.
struct ImportStub {
  uint64_t slot = 0;    // the address the ldr reads
  uint64_t x16 = 0;     // x16 after the add
  uint64_t branch = 0;  // the br's address
};

// What the dispatch loop learnt about an address, kept in a small direct-mapped
// table so a repeated dispatch (every call, return and host call) skips the
// host-address and map lookups. The maps stay the record; a displaced entry is
// looked up again. An address is a host address or guest code for the whole run.
struct Site {
  static constexpr uint64_t kNone = UINT64_MAX;
  uint64_t pc = kNone;
  HostTarget* host = nullptr;         // a host address, or null for guest code
  lift::DecodedText* text = nullptr;  // guest code's discovery, once made
  Hot* hot = nullptr;
  NativeFunction native = nullptr;
  const ImportStub* stub = nullptr;  // guest code that is an import stub
};
constexpr size_t kSiteSlots = 4096;

// A cycle's run of interpreted code: its text from the entry with the cycle's budget.
struct GuestRun {
  lift::DecodedText* text = nullptr;
  uint64_t budget = 0;
  uint64_t pc = 0;            // the cycle's pc, the text's entry
  uint64_t steps_before = 0;  // the step count when the run started
  Hot* hot = nullptr;
};

// A call that went to an import stub whose slot held a host address and came back to the
// instruction after it, as the chain served it: what its three cycles (the stub, the host call,
// the return) looked up. The next call from there runs them without the lookups while the slot
// holds the same address. Every pointer is into a map whose elements never move, so a record
// holds whatever the sites cache displaces meanwhile.
struct CallSite {
  uint64_t stub_pc = 0;              // where the call went
  const ImportStub* stub = nullptr;  // none: no record
  Hot* stub_hot = nullptr;
  uint64_t target = 0;  // the slot's host address
  HostTarget* host = nullptr;
  lift::DecodedText* back_text = nullptr;  // the text of the call's address + 4
  Hot* back_hot = nullptr;
};

// What the instruction that ended a stretch made of the transfer, by its address.
enum class Transfer : uint8_t { Call, Return, Branch };
constexpr const char* kTransferNames[] = {"call", "return", "branch"};
struct EndKind {
  uint64_t from = Site::kNone;
  Transfer transfer = Transfer::Branch;
  CallSite call;  // a call's record, once it has made one
};
constexpr size_t kEndKindSlots = 1024;

std::array<uint64_t, 4> first_args(const lift::CpuState& cpu) { return {cpu.x[0], cpu.x[1], cpu.x[2], cpu.x[3]}; }

class Dispatcher {
 public:
  Dispatcher(detail::RunWorld& w, const ModuleImage& image, const RunOptions& options, const HleRegistry& registry)
      : w_(w), interp_(w.interp), image_(image), options_(options), registry_(registry),
        code_(std::make_shared<lift::DecodedCode>()), watches_(options.watch_addresses) {
    transfer_source_ = interp_.cpu.pc;
    stack_low_ = interp_.cpu.sp;
    if (options.native_table) {
      const auto check = platform::env_text("QV_NATIVE_CHECK");
      native_check_ = check && *check != "0";
    }
    // Natively compiled code runs between cycles, never inside an interpreter run.
    if (!options.native_table) chain_ = lift::TextChain{&Dispatcher::chain_next, this};
    // Nothing could fall due in a plain cycle: quick_site may serve it.
    const bool quick = !options.native_table && !options.snapshot_at && watches_.empty();
    quick_cycles_ = quick ? kCancelCheckCycles : 0;
    step_budget_ = options.step_budget;
    dispatch_budget_ = options.dispatch_budget;
  }

  // The Stop, or the error of a snapshot that could not be written.
  Result<Stop> run();
  RunReport report(Stop stop) const;

 private:
  // ---- Host calls ----
  std::optional<uint32_t> host_index_at(uint64_t pc) const;
  std::string host_name(uint32_t index) const;
  HostTarget& host_target(uint64_t pc, uint32_t index);
  std::optional<Stop> host_call(uint64_t pc, HostTarget& target, std::optional<uint64_t> known_back = std::nullopt);
  std::optional<Stop> host_other(uint64_t pc, uint32_t index, const std::array<uint64_t, 4>& args);
  std::optional<Stop> supervisor_call(const lift::SupervisorCall& call);
  std::optional<Stop> adopt_threads();
  std::optional<Stop> switched(const SwitchOutcome& outcome) const;
  std::optional<Stop> left_text(uint64_t pc) const;

  // ---- The cycle, its phases in order ----
  std::optional<Stop> cycle();
  std::optional<Stop> check_limits();
  std::optional<Stop> snapshot_point(uint64_t pc);
  std::optional<Stop> thread_returned();
  std::optional<Stop> entry_returned();
  std::optional<Stop> resolve_site(uint64_t pc, Site& site);
  std::optional<Stop> run_guest(uint64_t pc, Site& site);
  std::optional<Stop> discover(uint64_t pc, Site& site);
  const ImportStub* find_stub(uint64_t pc, const lift::DecodedText& text);
  HostTarget* run_stub(Site& site);
  void enter_stub(const ImportStub& stub, Hot& hot, uint64_t target);
  const CallSite* recorded_call(const EndKind& end, const lift::LeftText& left);
  std::optional<Stop> run_recorded_call(const CallSite& call, const lift::LeftText& left);
  void record_call(const lift::LeftText& left, const Site& stub, uint64_t target, HostTarget& host);
  std::optional<Stop> run_native(uint64_t pc, NativeFunction function, uint64_t budget, Hot& hot);
  std::optional<Stop> probe_spin(uint64_t pc, Site& site, Hot& hot);
  std::optional<Stop> read_outcome(uint64_t pc, const lift::RunOutcome& outcome, uint64_t steps_before);
  std::optional<Stop> read_left(uint64_t pc, const lift::LeftText& left, uint64_t steps_before, const EndKind& end);
  std::optional<Stop> run_planned();
  std::optional<Stop> finish_run(const lift::RunOutcome& outcome);
  static const lift::DecodedText* chain_next(void* context, const lift::LeftText& left, uint64_t& budget);
  Site* quick_site(uint64_t pc);
  Result<void> take_snapshot();
  EndKind& end_kind(uint64_t from);
  void count_transfer(const EndKind& end, uint64_t from, uint64_t to);
  void count_call(uint64_t from, uint64_t to);
  EndKind classify_end(uint64_t from) const;
  void note_transfer(uint64_t from, uint64_t to, Transfer transfer);
  void add_trace_line(uint64_t from, uint64_t to, Transfer transfer);
  bool outside_texts(uint64_t address) const;
  bool other_thread_alive() const;
  std::optional<uint32_t> code_word(uint64_t address) const;

  detail::RunWorld& w_;
  lift::Interpreter& interp_;
  const ModuleImage& image_;
  const RunOptions& options_;
  const HleRegistry& registry_;
  std::shared_ptr<lift::DecodedCode> code_;

  uint32_t cycles_ = 0;
  uint64_t dispatches_ = 0, calls_ = 0, returns_ = 0, branches_ = 0, host_calls_ = 0;
  uint32_t depth_ = 0, max_depth_ = 0;
  uint64_t stack_low_ = 0;
  uint64_t transfer_source_ = 0;
  uint64_t thread_generation_seen_ = UINT64_MAX;  // none yet: a generation never reaches it
  HleResult host_result_;  // the last host call's answer, kept to spare building one per call
  std::vector<std::string> phases_;
  std::vector<ExternalTransfer> externals_;
  std::vector<std::string> trace_;
  detail::RecentRing recent_;
  detail::Watches watches_;
  std::optional<Error> failure_;  // a snapshot that could not be written ends the run with it

  bool native_check_ = false;
  uint64_t native_dispatches_ = 0, native_halts_ = 0, comparisons_ = 0;
  std::optional<uint64_t> native_fallback_;  // the next dispatch at exactly this address runs interpreted
  std::optional<uint64_t> spin_suspect_;     // a sole thread's cycle at this pc used its whole budget

  // Interpreted runs: the cycle that asks for one, the one running, and a stop that a cycle
  // served inside the run (through the chain) came to.
  std::optional<GuestRun> planned_;
  GuestRun current_;
  std::optional<Stop> chain_stop_;
  std::optional<lift::TextChain> chain_;
  uint32_t quick_cycles_ = 0;  // quick_site serves below this cycle count: kCancelCheckCycles, or 0 when it never may
  bool trace_open_ = true;      // the trace lines can take more
  bool externals_open_ = true;  // so can the externals
  uint64_t step_budget_ = 0, dispatch_budget_ = 0;  // the options', at hand for quick_site

  std::unordered_map<uint64_t, HostTarget> host_cache_;
  std::unordered_map<uint32_t, CallCount> import_counts_;
  std::map<std::string, CallCount> named_counts_;
  std::unordered_map<uint64_t, lift::DecodedText> decoded_;
  std::unordered_map<uint64_t, Hot> hot_;
  std::unordered_map<uint64_t, std::optional<ImportStub>> stubs_;  // by dispatch address, once discovered
  std::vector<Site> sites_ = std::vector<Site>(kSiteSlots);
  std::vector<EndKind> end_kinds_ = std::vector<EndKind>(kEndKindSlots);
};

// ---- Host calls -------------------------------------------------------------------

std::optional<uint32_t> Dispatcher::host_index_at(uint64_t pc) const {
  const uint64_t r = w_.layout.runtime_slots;
  if (pc >= r && pc - r < 16 * kRuntimeHostSlots) {
    const uint64_t k = (pc - r) / 16;
    if (k < interp_.hooks.host_functions.names.size()) return static_cast<uint32_t>(w_.layout.host_names + k);
  }
  const auto found = w_.slot_index.find(pc);
  if (found != w_.slot_index.end()) return found->second;
  return std::nullopt;
}

std::string Dispatcher::host_name(uint32_t index) const {
  if (index < w_.host_names.size()) return std::string(w_.host_names.name(index));
  const auto& runtime = interp_.hooks.host_functions.names;
  const uint64_t k = index - w_.layout.host_names;
  return k < runtime.size() ? runtime[k] : std::string();
}

std::optional<Stop> Dispatcher::left_text(uint64_t pc) const {
  stops::LeftText stop;
  stop.pc = pc;
  stop.from = transfer_source_;
  auto in_segment = [&](uint64_t base, const Bytes& bytes, const char* name) {
    if (pc < base || pc - base >= bytes.size()) return false;
    stop.segment = name;
    if (bytes.size() - (pc - base) >= 8) stop.word = load_le<uint64_t>(bytes.data() + (pc - base));
    return true;
  };
  if (!in_segment(image_.rodata_base, image_.rodata, "rodata")) in_segment(image_.data_base, image_.data, "data");
  return stop;
}

std::optional<Stop> Dispatcher::switched(const SwitchOutcome& outcome) const {
  if (outcome.is<SwitchOutcome::Switched>()) return std::nullopt;
  if (outcome.is<SwitchOutcome::Deadlock>()) return stops::Deadlock{outcome.as<SwitchOutcome::Deadlock>().summary};
  if (outcome.is<SwitchOutcome::AllExited>()) return stops::AllThreadsExited{};
  if (outcome.is<SwitchOutcome::Cancelled>()) return stops::Cancelled{};
  const auto& failed = outcome.as<SwitchOutcome::WakeFailed>();
  return stops::HostFault{.import = failed.label, .from = 0, .message = failed.text};
}

// Threads the last handler started join the scheduler before anything switches.
std::optional<Stop> Dispatcher::adopt_threads() {
  if (thread_generation_seen_ == host(interp_).thread_generation) return std::nullopt;
  thread_generation_seen_ = host(interp_).thread_generation;
  if (auto adopted = adopt_started_threads(w_.scheduler, interp_); !adopted)
    return stops::HostFault{.import = "", .from = transfer_source_, .message = adopted.error().text()};
  return std::nullopt;
}

bool is_return_sentinel(uint64_t address) { return address == kEntryReturnAddress || address == kThreadExitAddress; }

HostTarget& Dispatcher::host_target(uint64_t pc, uint32_t index) {
  auto cached = host_cache_.find(pc);
  if (cached != host_cache_.end()) return cached->second;
  HostTarget target{index, nullptr, &import_counts_[index]};
  if (index < w_.host_names.size()) {
    if (const auto& found = w_.host_names.lookup(index)) target.handler = found->handler;
  } else if (auto found = registry_lookup(registry_, host_name(index))) {
    target.handler = found->handler;
  }
  return host_cache_.emplace(pc, target).first->second;
}

// A plain return to `known_back`, guest code in a text, needs no look at the return address.
[[gnu::always_inline]] inline std::optional<Stop> Dispatcher::host_call(uint64_t pc, HostTarget& target,
                                                                        std::optional<uint64_t> known_back) {
  const uint32_t index = target.index;
  spin_suspect_.reset();
  if (target.count->calls++ == 0) target.count->first_from = transfer_source_;
  if (!target.handler) {
    stops::Blocked stop{.import = host_name(index), .pc = pc, .from = transfer_source_, .args = {}};
    std::copy_n(interp_.cpu.x.begin(), 8, stop.args.begin());
    return stop;
  }

  const std::array<uint64_t, 4> args = first_args(interp_.cpu);
  HleResult& result = host_result_;
  result = HleResult::Ok{0};  // a handler may leave the default answer
  target.handler(result, interp_);
  if (auto* ok = std::get_if<HleResult::Ok>(&result.value)) [[likely]] {
    detail::RecentHostCall& record = recent_.next<detail::RecentHostCall>();
    record.index = index;
    record.thread = host(interp_).current_thread;
    record.result = ok->value;
    record.site = interp_.cpu.x[30] - 4;
    record.args = args;
    if (thread_generation_seen_ != host(interp_).thread_generation) [[unlikely]] {
      if (auto stop = adopt_threads()) return stop;
    }
    ++host_calls_;
    interp_.cpu.x[0] = ok->value;
    const uint64_t back = interp_.cpu.x[30];
    interp_.cpu.pc = back;
    if (back == known_back) return std::nullopt;
    // A return to guest code the loop knows is in a text.
    const Site& site = sites_[(back >> 2) % kSiteSlots];
    if (site.pc == back && !site.host) return std::nullopt;
    // A function that tail-called the import returns to its caller's sentinel,
    // which the next cycle recognises: that is an entry or thread return, not a jump out of the text.
    if (!is_return_sentinel(back) && (back % 4 != 0 || !w_.in_text(back))) return left_text(back);
    return std::nullopt;
  }
  return host_other(pc, index, args);
}

// A host call whose handler did not simply return: a fault, a jump or a wait.
std::optional<Stop> Dispatcher::host_other(uint64_t pc, uint32_t index, const std::array<uint64_t, 4>& args) {
  const HleResult& result = host_result_;
  if (auto* err = std::get_if<HleResult::Err>(&result.value))
    return stops::HostFault{.import = host_name(index), .from = transfer_source_, .message = err->text};
  if (auto* jump = std::get_if<HleResult::Jump>(&result.value)) {
    ++host_calls_;
    interp_.cpu.pc = jump->address;
    transfer_source_ = pc;
    return std::nullopt;
  }
  const auto& block = result.as<HleResult::Block>();
  recent_.push(detail::RecentBlockingCall{index, host(interp_).current_thread, args[0], args[1]});
  if (auto stop = adopt_threads()) return stop;
  const WaitRecord wait{host_name(index), block.wake, interp_.cpu.x[30], block.timed};
  ++host_calls_;
  return switched(switch_thread(w_.scheduler, interp_, ThreadState::Waiting{wait}));
}

std::optional<Stop> Dispatcher::supervisor_call(const lift::SupervisorCall& call) {
  const uint64_t at = call.pc;
  const std::string name = fmt::format("svc:{:#x}", call.imm);
  auto [count, fresh] = named_counts_.try_emplace(name);
  ++count->second.calls;
  if (fresh) count->second.first_from = at;

  const auto found = registry_lookup(registry_, name);
  if (!found || !found->handler) return stops::Blocked{.import = name, .pc = at, .from = at, .args = {}};
  HleResult result;
  found->handler(result, interp_);
  if (auto* ok = std::get_if<HleResult::Ok>(&result.value)) {
    recent_.push(fmt::format("[{:#x}] {} = {:#x} at {:#x}", host(interp_).current_thread, name, ok->value, at));
    ++host_calls_;
    interp_.cpu.x[0] = ok->value;
    interp_.cpu.pc = at + 4;
    return std::nullopt;
  }
  if (auto* err = std::get_if<HleResult::Err>(&result.value))
    return stops::HostFault{.import = name, .from = at, .message = err->text};
  if (auto* jump = std::get_if<HleResult::Jump>(&result.value)) {
    interp_.cpu.pc = jump->address;
    return std::nullopt;
  }
  const auto& block = result.as<HleResult::Block>();
  ++host_calls_;
  return switched(switch_thread(w_.scheduler, interp_, ThreadState::Waiting{{name, block.wake, at + 4, block.timed}}));
}

// ---- The cycle ----------------------------------------------------------------------

bool Dispatcher::other_thread_alive() const {
  const Scheduler& s = w_.scheduler;
  const size_t live = s.threads.size() - s.exited;
  return live > (s.threads[s.current].state.is<ThreadState::Exited>() ? 0u : 1u);
}

std::optional<uint32_t> Dispatcher::code_word(uint64_t address) const {
  if (address > w_.code.size() || w_.code.size() - address < 4) return std::nullopt;
  return load_le<uint32_t>(w_.code.data() + address);
}

EndKind Dispatcher::classify_end(uint64_t from) const {
  const auto word = code_word(from);
  const lift::Kind kind = word ? lift::decode_a64(*word, from).kind : lift::Kind::Unsupported;
  if (kind == lift::Kind::Bl || kind == lift::Kind::Blr) return {from, Transfer::Call, {}};
  return {from, kind == lift::Kind::Ret ? Transfer::Return : Transfer::Branch, {}};
}

void Dispatcher::add_trace_line(uint64_t from, uint64_t to, Transfer transfer) {
  if (trace_.size() < options_.trace_line_limit)
    trace_.push_back(fmt::format("{} {:#x} -> {:#x}", kTransferNames[static_cast<size_t>(transfer)], from, to));
  trace_open_ = trace_.size() < options_.trace_line_limit;
}

// Not an instruction of a text: a cached site answers for most, as guest code only gets a site
// inside a text and a host address never lies in one.
[[gnu::always_inline]] inline bool Dispatcher::outside_texts(uint64_t address) const {
  if (address % 4 != 0) return true;
  const Site& site = sites_[(address >> 2) % kSiteSlots];
  if (site.pc == address) return site.host != nullptr;
  return !w_.in_text(address);
}

// The first trace_line_limit transfers as trace lines, the first kMaxExternals out of the texts.
[[gnu::always_inline]] inline void Dispatcher::note_transfer(uint64_t from, uint64_t to, Transfer transfer) {
  if (trace_open_) [[unlikely]]
    add_trace_line(from, to, transfer);
  if (externals_open_ && outside_texts(to)) [[unlikely]] {
    externals_.push_back({from, to, kTransferNames[static_cast<size_t>(transfer)]});
    externals_open_ = externals_.size() < kMaxExternals;
  }
}

[[gnu::always_inline]] inline void Dispatcher::count_call(uint64_t from, uint64_t to) {
  ++calls_;
  if (depth_ != UINT32_MAX) ++depth_;
  max_depth_ = std::max(max_depth_, depth_);
  recent_.push(detail::RecentTransfer{from, to, "call"});
  note_transfer(from, to, Transfer::Call);
}

// The end kind of the instruction at `from`, classified once while its slot keeps it.
[[gnu::always_inline]] inline EndKind& Dispatcher::end_kind(uint64_t from) {
  EndKind& end = end_kinds_[(from >> 2) % kEndKindSlots];
  if (end.from != from) [[unlikely]]
    end = classify_end(from);
  return end;
}

// A transfer from `from`, whose end kind is `end`.
[[gnu::always_inline]] inline void Dispatcher::count_transfer(const EndKind& end, uint64_t from, uint64_t to) {
  transfer_source_ = from;
  switch (end.transfer) {
    case Transfer::Call: count_call(from, to); return;
    case Transfer::Return:
      ++returns_;
      if (depth_ > 0) --depth_;
      recent_.push(detail::RecentTransfer{from, to, "return"});
      break;
    case Transfer::Branch: ++branches_; break;
  }
  note_transfer(from, to, end.transfer);
}

// Every few thousand cycles the progress counter and the cancel flag; every cycle the budgets.
std::optional<Stop> Dispatcher::check_limits() {
  if (++cycles_ == kCancelCheckCycles) {
    cycles_ = 0;
    if (options_.progress) options_.progress->store(interp_.execution.steps, std::memory_order_relaxed);
    if (options_.cancel && options_.cancel->load(std::memory_order_relaxed)) return stops::Cancelled{};
  }
  if (interp_.execution.steps >= options_.step_budget) return stops::StepBudget{};
  if (dispatches_ >= options_.dispatch_budget) return stops::DispatchBudget{};
  return std::nullopt;
}

// The snapshot point, once: the per-instruction trace stays on afterwards.
std::optional<Stop> Dispatcher::snapshot_point(uint64_t pc) {
  if (!options_.snapshot_at || !options_.snapshot_dir || pc != *options_.snapshot_at || interp_.execution.trace)
    return std::nullopt;
  if (auto written = take_snapshot(); !written) {
    failure_ = std::move(written.error());
    return stops::Fault{.pc = pc, .message = failure_->text()};
  }
  return std::nullopt;
}

std::optional<Stop> Dispatcher::thread_returned() {
  Scheduler& s = w_.scheduler;
  host(interp_).thread_registry[s.threads[s.current].thread_object].exited = true;
  return switched(switch_thread(s, interp_, ThreadState::Exited{}));
}

// The running entry returned: the next queued entry starts on the main thread.
std::optional<Stop> Dispatcher::entry_returned() {
  phases_.push_back(w_.entry_name);
  if (w_.entry_queue.empty()) return stops::EntryReturned{};
  NamedEntry next = std::move(w_.entry_queue.front());
  w_.entry_queue.erase(w_.entry_queue.begin());
  w_.entry_name = std::move(next.name);
  interp_.cpu.pc = next.address;
  interp_.cpu.x[30] = kEntryReturnAddress;
  interp_.cpu.x[0] = 0;
  depth_ = 0;
  return std::nullopt;
}

// What pc is, for a site not cached yet: a host address, the trap of unresolved jump slots,
// an address outside the texts, or guest code with what is known of it.
std::optional<Stop> Dispatcher::resolve_site(uint64_t pc, Site& site) {
  std::optional<uint32_t> index;
  if (auto cached = host_cache_.find(pc); cached != host_cache_.end()) index = cached->second.index;
  else index = host_index_at(pc);
  if (index) {
    site = {.pc = pc, .host = &host_target(pc, *index)};
    return std::nullopt;
  }
  if (pc == w_.layout.trap_address) return stops::Blocked{.import = "<unresolved jump slot>", .pc = pc, .from = transfer_source_, .args = {}};
  if (pc % 4 != 0 || !w_.in_text(pc)) return left_text(pc);
  site = {.pc = pc};
  if (auto decoded = decoded_.find(pc); decoded != decoded_.end()) site.text = &decoded->second;
  if (auto hot = hot_.find(pc); hot != hot_.end()) site.hot = &hot->second;
  if (auto stub = stubs_.find(pc); stub != stubs_.end() && stub->second) site.stub = &*stub->second;
  if (options_.native_table) {
    const auto found = options_.native_table->functions.find(pc);
    if (found != options_.native_table->functions.end()) site.native = found->second;
  }
  return std::nullopt;
}

std::optional<Stop> Dispatcher::cycle() {
  if (auto stop = check_limits()) return stop;
  Scheduler& s = w_.scheduler;
  const uint64_t pc = interp_.cpu.pc;
  if (auto stop = snapshot_point(pc)) return stop;
  if (pc == kThreadExitAddress) return thread_returned();
  if (interp_.execution.steps - s.steps_at_switch >= kTimeSliceSteps && other_thread_alive())
    return switched(switch_thread(s, interp_, ThreadState::Ready{}));
  if (s.current == 0 && pc == kEntryReturnAddress) return entry_returned();
  Site& site = sites_[(pc >> 2) % kSiteSlots];
  if (site.pc != pc) {
    if (auto stop = resolve_site(pc, site)) return stop;
  }
  if (site.host) return host_call(pc, *site.host);
  return run_guest(pc, site);
}

// Discovery, once per dispatch address: the blocks reachable from pc, decoded.
std::optional<Stop> Dispatcher::discover(uint64_t pc, Site& site) {
  auto scanned = lift::scan_module(ByteSpan(w_.code), w_.data_ranges, pc, options_.scan_limit, w_.call_targets);
  if (!scanned || scanned->blocks.empty()) return stops::Fault{.pc = pc, .message = "no decodable instruction"};
  site.text = &decoded_.emplace(pc, lift::DecodedText::build(*scanned, code_)).first->second;
  site.stub = find_stub(pc, *site.text);
  return std::nullopt;
}

// The import stub at pc, when its four words are there and the discovery decoded them all.
const ImportStub* Dispatcher::find_stub(uint64_t pc, const lift::DecodedText& text) {
  std::optional<ImportStub>& found = stubs_[pc];
  std::array<uint32_t, 4> words{};
  for (unsigned k = 0; k < 4; ++k) {
    const auto word = code_word(pc + 4 * k);
    if (!word || !text.contains(pc + 4 * k)) return nullptr;
    words[k] = *word;
  }
  // adrp x16; ldr x17, [x16, #imm12 * 8]; add x16, x16, #imm12 (unshifted); br x17.
  if ((words[0] & 0x9F00001F) != 0x90000010 || (words[1] & 0xFFC003FF) != 0xF9400211 ||
      (words[2] & 0xFFC003FF) != 0x91000210 || words[3] != 0xD61F0220)
    return nullptr;
  const uint64_t page = lift::decode_a64(words[0], pc).address;
  found = ImportStub{.slot = page + ((words[1] >> 10) & 0xFFF) * 8, .x16 = page + ((words[2] >> 10) & 0xFFF),
                     .branch = pc + 12};
  return &*found;
}

// A stub whose slot holds a host address the loop knows runs here, as its interpreted run would:
// x16 and x17 as the stub leaves them, four steps to the stub's count, its branch counted, pc at
// the host address, whose host target is the answer. Otherwise (a slot outside memory, a guest
// target) nothing changes and the stub runs interpreted.
[[gnu::always_inline]] inline HostTarget* Dispatcher::run_stub(Site& site) {
  const ImportStub& stub = *site.stub;
  const lift::GuestMemory& memory = interp_.machine.memory;
  if (!memory.fits(stub.slot, 8) || interp_.execution.trace) return nullptr;
  const uint64_t target = load_le<uint64_t>(memory.data() + stub.slot);
  const Site& served = sites_[(target >> 2) % kSiteSlots];
  if (served.pc != target || !served.host) return nullptr;
  enter_stub(stub, *site.hot, target);
  return served.host;
}

// What the stub's interpreted run leaves, its slot holding `target`.
[[gnu::always_inline]] inline void Dispatcher::enter_stub(const ImportStub& stub, Hot& hot, uint64_t target) {
  interp_.cpu.x[16] = stub.x16;
  interp_.cpu.x[17] = target;
  interp_.cpu.pc = target;
  interp_.execution.steps += 4;
  hot.instructions += 4;
  // What read_left does besides: sp, the halt flag and progress are as the call's left them.
  // The br is a branch: count_transfer without looking up its kind.
  transfer_source_ = stub.branch;
  ++branches_;
  note_transfer(stub.branch, target, Transfer::Branch);
}

// The record of the call that left a run, when its three cycles can run from it: none of them
// could fall due or stop before the host call (quick_site's checks for all three at once: the
// stub adds four steps and a dispatch, the host call neither), and the slot holds the address
// the record was made with.
[[gnu::always_inline]] inline const CallSite* Dispatcher::recorded_call(const EndKind& end,
                                                                        const lift::LeftText& left) {
  const CallSite& call = end.call;
  if (call.stub_pc != left.pc || !call.stub) return nullptr;
  const lift::ExecutionState& execution = interp_.execution;
  if (cycles_ + 3 >= quick_cycles_ || execution.steps + 4 >= step_budget_ || dispatches_ + 1 >= dispatch_budget_ ||
      w_.scheduler.threads.size() > 1 || spin_suspect_ || execution.halted || execution.trace)
    return nullptr;
  const lift::GuestMemory& memory = interp_.machine.memory;
  const uint64_t slot = call.stub->slot;
  if (!memory.fits(slot, 8) || load_le<uint64_t>(memory.data() + slot) != call.target) return nullptr;
  return &call;
}

// read_left for the call, then the stub's cycle and the host call's, as the chain runs them.
[[gnu::always_inline]] inline std::optional<Stop> Dispatcher::run_recorded_call(const CallSite& call,
                                                                               const lift::LeftText& left) {
  stack_low_ = std::min(stack_low_, interp_.cpu.sp);
  count_call(left.from, left.pc);
  native_fallback_.reset();
  cycles_ += 2;
  ++call.stub_hot->entries;
  ++dispatches_;
  enter_stub(*call.stub, *call.stub_hot, call.target);
  return host_call(call.target, *call.host, left.from + 4);
}

// After a host call served at the stub the call `left` went to: the record of that call, when
// the call returned to the instruction after it and that is guest code the sites know.
void Dispatcher::record_call(const lift::LeftText& left, const Site& stub, uint64_t target, HostTarget& host) {
  const uint64_t back = left.from + 4;
  EndKind& end = end_kinds_[(left.from >> 2) % kEndKindSlots];
  const Site& returned = sites_[(back >> 2) % kSiteSlots];
  if (interp_.cpu.pc != back || end.from != left.from || end.transfer != Transfer::Call || returned.pc != back ||
      returned.host || !returned.text || !returned.hot || returned.stub)
    return;
  end.call = {.stub_pc = left.pc, .stub = stub.stub, .stub_hot = stub.hot, .target = target, .host = &host,
              .back_text = returned.text, .back_hot = returned.hot};
}

std::optional<Stop> Dispatcher::run_guest(uint64_t pc, Site& site) {
  // A natively compiled function at pc, unless the last native call here halted; a plain
  // native call needs no discovery.
  const bool probing = spin_suspect_.has_value();
  const NativeFunction native = native_fallback_ != pc && !probing ? site.native : nullptr;
  if ((!native || native_check_) && !site.text) {
    if (auto stop = discover(pc, site)) return stop;
  }
  if (!watches_.empty()) watches_.on_dispatch(interp_);
  if (!site.hot) site.hot = &hot_[pc];
  Hot& hot = *site.hot;
  ++hot.entries;
  const uint64_t budget = other_thread_alive() ? kSharedCycleSteps : kSoleCycleSteps;
  ++dispatches_;

  if (probing) return probe_spin(pc, site, hot);
  if (native && !native_check_) return run_native(pc, native, budget, hot);
  const uint64_t steps_before = interp_.execution.steps;
  if (!native) {
    planned_ = GuestRun{site.text, budget, pc, steps_before, &hot};
    return std::nullopt;
  }
  auto compared = detail::compare_native(interp_, native, *site.text, budget, comparisons_);
  if (compared.stop) return std::move(*compared.stop);
  hot.instructions += interp_.execution.steps - steps_before;
  return read_outcome(pc, compared.outcome, steps_before);
}

// The planned run of interpreted code. Through the chain, the cycles that follow it are served
// inside the run as long as they end in another interpreted run.
std::optional<Stop> Dispatcher::run_planned() {
  current_ = *planned_;
  planned_.reset();
  const lift::RunOutcome outcome = interp_.run_text(*current_.text, current_.budget, chain_ ? &*chain_ : nullptr);
  if (chain_stop_) {
    std::optional<Stop> stop = std::move(chain_stop_);
    chain_stop_.reset();
    return stop;
  }
  return finish_run(outcome);
}

std::optional<Stop> Dispatcher::finish_run(const lift::RunOutcome& outcome) {
  current_.hot->instructions += interp_.execution.steps - current_.steps_before;
  return read_outcome(current_.pc, outcome, current_.steps_before);
}

// The site of pc when the cycle at pc can skip cycle()'s checks: nothing falls due (no cancel
// check, budget, time slice, thread or entry return) and pc's site is known, as a host address or
// as guest code already discovered (a quick run has no native table). The caller counts the cycle.
[[gnu::always_inline]] inline Site* Dispatcher::quick_site(uint64_t pc) {
  if (cycles_ + 1 >= quick_cycles_ || interp_.execution.steps >= step_budget_ || dispatches_ >= dispatch_budget_ ||
      w_.scheduler.threads.size() > 1 || is_return_sentinel(pc))
    return nullptr;
  Site& site = sites_[(pc >> 2) % kSiteSlots];
  if (site.pc != pc) return nullptr;
  if (site.host) return &site;
  return site.text && site.hot && !spin_suspect_ ? &site : nullptr;
}

// Control left the running text: the cycle ends as it would between runs, and the next cycles
// run here until one asks for interpreted code (the run goes on with it) or stops. Plain cycles
// (a host call, a dispatch into known guest code) are counted here as cycle() would count them.
const lift::DecodedText* Dispatcher::chain_next(void* context, const lift::LeftText& left, uint64_t& budget) {
  Dispatcher& d = *static_cast<Dispatcher*>(context);
  d.current_.hot->instructions += d.interp_.execution.steps - d.current_.steps_before;
  const EndKind& end = d.end_kind(left.from);
  const CallSite* const call = d.recorded_call(end, left);
  std::optional<Stop> stop =
      call ? d.run_recorded_call(*call, left) : d.read_left(d.current_.pc, left, d.current_.steps_before, end);
  // The return's cycle, as quick_site would serve it: of its checks only these could have changed.
  if (call && !stop && d.interp_.cpu.pc == left.from + 4 && d.interp_.execution.steps < d.step_budget_ &&
      d.w_.scheduler.threads.size() <= 1) [[likely]] {
    ++d.cycles_;
    ++call->back_hot->entries;
    ++d.dispatches_;
    d.current_ = GuestRun{call->back_text, kSoleCycleSteps, left.from + 4, d.interp_.execution.steps, call->back_hot};
    budget = kSoleCycleSteps;
    return call->back_text;
  }
  bool after_left = !call;  // the cycle at the address `left` went to, unless the record served it
  for (; !stop; after_left = false) {
    const uint64_t pc = d.interp_.cpu.pc;
    if (Site* site = d.quick_site(pc)) {
      ++d.cycles_;
      if (site->host) {
        if (auto ended = d.host_call(pc, *site->host)) [[unlikely]]
          stop = std::move(ended);
        continue;
      }
      ++site->hot->entries;
      ++d.dispatches_;
      if (site->stub) {
        if (HostTarget* target = d.run_stub(*site)) {
          // The host call's cycle follows when quick_site would serve it: of its checks only
          // these could have changed since the stub's.
          if (d.cycles_ + 1 < d.quick_cycles_ && d.interp_.execution.steps < d.step_budget_ &&
              d.dispatches_ < d.dispatch_budget_) {
            ++d.cycles_;
            const uint64_t at = d.interp_.cpu.pc;
            if (auto ended = d.host_call(at, *target)) [[unlikely]]
              stop = std::move(ended);
            else if (after_left)
              d.record_call(left, *site, at, *target);
          }
          continue;
        }
      }
      d.current_ = GuestRun{site->text, kSoleCycleSteps, pc, d.interp_.execution.steps, site->hot};
      budget = kSoleCycleSteps;
      return site->text;
    }
    stop = d.cycle();
    if (!stop && d.planned_) {
      d.current_ = *d.planned_;
      d.planned_.reset();
      budget = d.current_.budget;
      return d.current_.text;
    }
  }
  d.chain_stop_ = std::move(stop);
  return nullptr;
}

// A plain native call; its outcome read as the interpreter's would be.
std::optional<Stop> Dispatcher::run_native(uint64_t pc, NativeFunction function, uint64_t budget, Hot& hot) {
  ++native_dispatches_;
  const uint64_t steps_before = interp_.execution.steps;
  const NativeOutcome native = call_native(*options_.native_table, function, interp_, budget);
  if (native.is<NativeOutcome::Halted>()) {
    // The interpreter takes this address once and says what the native code could not.
    ++native_halts_;
    hot.instructions += interp_.execution.steps - steps_before;
    native_fallback_ = interp_.cpu.pc;
    return std::nullopt;
  }
  hot.instructions += interp_.execution.steps - steps_before;
  lift::RunOutcome outcome = lift::LeftText{pc, interp_.cpu.pc};
  if (const auto* call = std::get_if<lift::SupervisorCall>(&native.value)) outcome = *call;
  else if (const auto* spent = std::get_if<lift::BudgetExhausted>(&native.value)) outcome = *spent;
  else if (const auto* fault = std::get_if<lift::MemoryFault>(&native.value)) outcome = *fault;
  return read_outcome(pc, outcome, steps_before);
}

// The system counter changes without any store: a loop that reads it is waiting for time, and
// its state coming back proves nothing.
bool reads_counter(const lift::Instruction& in) {
  return in.kind == lift::Kind::Mrs && (in.sysreg == 0x5F01 || in.sysreg == 0x5F02);  // CNTPCT_EL0, CNTVCT_EL0
}

// The cycle after a suspect one steps a few hundred instructions with the store journal on and
// compares the machine state each time pc comes back to where it began: only a state that
// repeats with memory unchanged is a spin. Anything else (a change, a read of the counter, a
// trap, control leaving the text) ends the probe as the cycle's run would have ended.
std::optional<Stop> Dispatcher::probe_spin(uint64_t pc, Site& site, Hot& hot) {
  const uint64_t suspect = *spin_suspect_;
  spin_suspect_.reset();
  const uint64_t steps_before = interp_.execution.steps;
  const bool own_journal = !interp_.machine.journal;
  if (own_journal) interp_.machine.journal.emplace();
  detail::RepeatFinder finder;
  lift::RunOutcome outcome = lift::BudgetExhausted{};
  bool spin = false;
  uint64_t last = pc;  // the instruction that ran last, as a LeftText names it
  for (uint64_t n = 0; n < detail::kSpinProbeSteps; ++n) {
    const uint64_t at = interp_.cpu.pc;
    const lift::Instruction* in = site.text->find(at);
    if (!in) {
      outcome = lift::LeftText{last, at};
      break;
    }
    if (reads_counter(*in)) break;
    lift::RunOutcome stepped = interp_.step(*in);
    if (!std::holds_alternative<lift::LeftText>(stepped)) {
      outcome = std::move(stepped);
      break;
    }
    last = at;
    if (interp_.execution.trace) interp_.record_trace(at);
    if (interp_.cpu.pc == pc && finder.repeats(interp_)) {
      spin = true;
      break;
    }
  }
  if (own_journal) interp_.machine.journal.reset();
  hot.instructions += interp_.execution.steps - steps_before;
  if (spin && !other_thread_alive()) return stops::SpinLimit{.pc = suspect};
  if (std::holds_alternative<lift::BudgetExhausted>(outcome)) return std::nullopt;  // the next cycle goes on
  return read_outcome(pc, outcome, steps_before);
}

// A cycle at pc whose guest code left for another address; `end` is the end kind of left.from.
[[gnu::always_inline]] inline std::optional<Stop> Dispatcher::read_left(uint64_t pc, const lift::LeftText& left,
                                                                      uint64_t steps_before, const EndKind& end) {
  stack_low_ = std::min(stack_low_, interp_.cpu.sp);
  count_transfer(end, left.from, left.pc);
  if (interp_.execution.halted) [[unlikely]]
    return stops::Halted{.pc = interp_.cpu.pc, .reason = interp_.execution.halt_reason};
  if (interp_.execution.steps == steps_before && interp_.cpu.pc == pc) [[unlikely]]
    return stops::Fault{.pc = pc, .message = "no progress at this address"};
  native_fallback_.reset();
  return std::nullopt;
}

// The outcome of a cycle that ran guest code at pc.
std::optional<Stop> Dispatcher::read_outcome(uint64_t pc, const lift::RunOutcome& outcome, uint64_t steps_before) {
  if (const auto* left = std::get_if<lift::LeftText>(&outcome))
    return read_left(pc, *left, steps_before, end_kind(left->from));
  stack_low_ = std::min(stack_low_, interp_.cpu.sp);
  if (const auto* call = std::get_if<lift::SupervisorCall>(&outcome)) return supervisor_call(*call);
  if (std::holds_alternative<lift::Unsupported>(outcome))
    return stops::Unsupported{.pc = interp_.cpu.pc, .word = code_word(interp_.cpu.pc).value_or(0)};
  if (std::holds_alternative<lift::BudgetExhausted>(outcome)) {
    if (other_thread_alive()) return switched(switch_thread(w_.scheduler, interp_, ThreadState::Ready{}));
    // A long stretch is only a suspect: the next cycle probes it.
    spin_suspect_ = pc;
    return std::nullopt;
  }
  return stops::Fault{.pc = interp_.cpu.pc, .message = lift::describe(outcome)};
}

Result<void> Dispatcher::take_snapshot() {
  std::vector<std::string> stubs;
  stubs.reserve(w_.host_names.size());
  for (uint32_t i = 0; i < w_.host_names.size(); ++i) stubs.emplace_back(w_.host_names.name(i));
  QV_TRY(detail::write_snapshot(*options_.snapshot_dir, interp_, w_.code.size(), w_.layout.host_table, stubs));
  interp_.execution.trace.emplace();
  interp_.execution.trace_limit = options_.trace_entry_limit;
  return {};
}

Result<Stop> Dispatcher::run() {
  for (;;) {
    std::optional<Stop> stop = cycle();
    if (!stop && planned_) stop = run_planned();
    if (stop) {
      if (failure_) return fail(std::move(*failure_));
      return std::move(*stop);
    }
  }
}

// ---- The report ---------------------------------------------------------------------

RunReport Dispatcher::report(Stop stop) const {
  RunReport r;
  r.module = image_.name;
  r.entry = options_.first_entry;
  r.steps = interp_.execution.steps;
  r.dispatches = dispatches_;
  r.distinct_functions = hot_.size();
  r.calls = calls_;
  r.returns = returns_;
  r.branches = branches_;
  r.max_depth = max_depth_;
  r.final_sp = interp_.cpu.sp;
  r.stack_low = stack_low_;
  r.stop = std::move(stop);

  for (const auto& [addr, h] : hot_) r.hot.push_back({addr, h.entries, h.instructions});
  std::ranges::sort(r.hot, [](const HotFunction& a, const HotFunction& b) {
    return a.instructions != b.instructions ? a.instructions > b.instructions : a.addr < b.addr;
  });
  if (r.hot.size() > kHotFunctions) r.hot.resize(kHotFunctions);
  r.externals = externals_;
  r.trace = trace_;
  r.native_dispatches = native_dispatches_;
  r.native_halts = native_halts_;

  r.memory_bytes = w_.layout.memory_bytes;
  r.import_count = image_.link.imports.size();
  std::map<std::string, CallCount> by_name = named_counts_;
  std::vector<std::pair<uint32_t, CallCount>> by_index(import_counts_.begin(), import_counts_.end());
  std::ranges::sort(by_index, {}, &std::pair<uint32_t, CallCount>::first);
  for (const auto& [index, count] : by_index) {
    auto [merged, fresh] = by_name.try_emplace(host_name(index), count);
    if (!fresh) merged->second.calls += count.calls;
  }
  for (const auto& [name, count] : by_name) r.import_calls.push_back({name, count.calls, count.first_from});

  const uint64_t bss_start = image_.bss_start.value_or(0), bss_end = image_.bss_end.value_or(0);
  r.bss_bytes = bss_end > bss_start ? bss_end - bss_start : 0;
  r.host_calls = host_calls_;
  r.host_implemented = registry_.size();
  r.phases = phases_;
  r.phase = w_.entry_name;
  r.relocations_changed = w_.relocations_changed;
  r.threads = w_.scheduler.next_number;
  r.switches = w_.scheduler.switches;
  r.host_log = host(interp_).host_log;
  r.thread_states = describe_waits(w_.scheduler, interp_);
  r.resolved = interp_.hooks.host_functions.names;
  r.recent = detail::format_recent_records(recent_.records(), [this](uint32_t index) { return host_name(index); });
  auto search = [&](const ModuleImage& m, uint64_t base) {
    const detail::GuestRange range = detail::slot_search_range(m, base);
    auto found = detail::find_proc_slots(interp_.machine.memory, range.start, std::min(range.end, w_.layout.host_table),
                                         w_.layout.runtime_slots, interp_.hooks.host_functions.names);
    r.proc_slots.insert(r.proc_slots.end(), found.begin(), found.end());
  };
  search(image_, 0);
  for (const auto& [m, base] : w_.extra) search(*m, base);
  return r;
}

}  // namespace

// ---- run_module ---------------------------------------------------------------------

Result<RunReport> run_module(const ModuleImage& image, const RunOptions& options, const HleRegistry& registry) {
  auto world = QV_TRY(detail::start_run(image, options, registry));
  Dispatcher dispatcher(world, image, options, registry);
  Stop stop = QV_TRY(dispatcher.run());
  if (world.interp.execution.trace && options.snapshot_dir)
    QV_TRY(detail::write_trace_file(*options.snapshot_dir, *world.interp.execution.trace));
  return dispatcher.report(std::move(stop));
}

}  // namespace qv::boot
