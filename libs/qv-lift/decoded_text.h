#pragma once
// The code the runners step through: a `DecodedText` is the set of instructions one scan found,
// with their decoded records kept in a `DecodedCode` table that every DecodedText of a run
// shares. The table fills page by page as scans hand in their instructions, so its memory
// follows the text that is scanned for execution, not the distance between the lowest and the
// highest address of a scan. A `FunctionView` is one scanned function for run_function.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "qv-lift/decoder.h"
#include "qv-lift/scan.h"

namespace qv::lift {

// The interpreter's pre-decoded form of one record: a handler number and the operands that
// handler reads, extracted once when the record enters the table, so the hot loop runs without
// re-deciding the kind's variants. Only interpreter_step.cpp reads the fields.
struct LoopOp {
  uint16_t handler = 0;            // 0: run the record itself
  uint8_t d = 0, n = 0, m = 0, a = 0;  // register numbers
  uint8_t s = 0, t = 0;            // small operands (shift, condition, size ...)
  uint64_t imm = 0;                // immediate, mask, or a branch's distance in instructions
};
static_assert(sizeof(LoopOp) == 16);

// The LoopOp of `record`, the instruction at `address` (interpreter_step.cpp).
LoopOp loop_op(const Instruction& record, uint64_t address);

// A LoopOp as one text's run executes it: the handler's code address in place of its number (a
// flag-setting op that a B.cond follows in the run gets the handler that runs both), and a direct
// branch's distance in bytes from the RunOp behind it to its target's, which is in the same run
// or one of the exit ops that follow the run's last op. The exit ops stand for the instructions the run
// does not hold: the first is where the run's end is reached by falling through, and every
// branch that leaves the run has one of its own. The threaded form is the text's own, as only
// the text knows where its runs end; only interpreter_step.cpp reads the fields.
struct RunOp {
  const void* code = nullptr;
  uint8_t d = 0, n = 0, m = 0, a = 0, s = 0, t = 0;
  // Exit ops: the leaving instruction's index in its run, and `s` 1 when `imm` lies in no run of
  // the text. B.cond: bit `nzcv` set for the flags its condition holds on.
  uint16_t aux = 0;
  uint64_t imm = 0;  // an exit op: the address control goes to
};
static_assert(sizeof(RunOp) == 24);

// Appends the RunOps of `count` consecutive LoopOps from address `start`, then the run's exit ops
// (interpreter_step.cpp).
void thread_run(const LoopOp* ops, size_t count, uint64_t start, std::vector<RunOp>& out);

// Decoded records by guest address, in pages of kPageWords instruction slots allocated on first
// use. A slot no scan filled holds Kind::None. One module's text: an address holds one word.
class DecodedCode {
 public:
  static constexpr unsigned kPageWords = 1024;
  static constexpr uint64_t kPageBytes = kPageWords * 4;
  // Each record beside its pre-decoded form, at the same index.
  struct Page {
    std::array<Instruction, kPageWords> records;
    std::array<LoopOp, kPageWords> ops;
  };

  // Enters `record` at `address` (4-aligned), its page allocated if needed.
  void enter(uint64_t address, const Instruction& record);
  // The page holding `address`, or nullptr when no scan reached it.
  const Page* page(uint64_t address) const;
  size_t page_count() const { return pages_.size(); }
  size_t bytes() const { return pages_.size() * sizeof(Page); }

 private:
  friend class DecodedText;  // points its runs into the pages
  Page& page_of(uint64_t address);

  std::unordered_map<uint64_t, std::unique_ptr<Page>> pages_;  // by address / kPageBytes
};

class DecodedText {
 public:
  // One stretch of consecutive instructions inside one page of the shared table.
  struct Run {
    uint64_t start = 0;  // first address
    uint64_t end = 0;    // one past the last instruction's last byte
    const Instruction* records = nullptr;  // the record of `start`
    const RunOp* ops = nullptr;            // its threaded form, the run's exit ops behind the last
  };

  // Every instruction of every function of the scan, entered into `code` (a fresh table when
  // none is given). An address that more than one function holds keeps the copy written last.
  static DecodedText build(std::span<const ScannedFunction> scan, uint64_t entry,
                           std::shared_ptr<DecodedCode> code = nullptr);
  static DecodedText build(const ScannedFunction& function, std::shared_ptr<DecodedCode> code = nullptr);

  // The same instructions entered at another address (the run driver's next dispatch).
  DecodedText with_entry(uint64_t entry) const;

  uint64_t entry() const { return entry_; }
  // The lowest instruction address (the entry when the scan holds none).
  uint64_t base() const { return base_; }
  std::span<const Run> runs() const { return *runs_; }
  const std::shared_ptr<DecodedCode>& code() const { return code_; }

  // The record at `address` when it lies in the text (4-aligned, an instruction of the scan).
  const Instruction* find(uint64_t address) const;
  // The run holding `address`, or nullptr.
  const Run* run_of(uint64_t address) const;
  // The run holding the entry, found once: every dispatch of a block set starts there.
  const Run* entry_run() const { return entry_run_; }
  bool contains(uint64_t address) const { return find(address) != nullptr; }

 private:
  std::shared_ptr<DecodedCode> code_;
  std::shared_ptr<const std::vector<Run>> runs_ = std::make_shared<const std::vector<Run>>();  // ascending, disjoint
  std::shared_ptr<const std::vector<RunOp>> ops_;  // every run's RunOps, which the runs point into
  uint64_t base_ = 0;
  uint64_t entry_ = 0;
  const Run* entry_run_ = nullptr;  // in *runs_, which every copy shares
};

// One scanned function as run_function sees it: only the entry of `function` is used, and the
// stretch is the set of addresses of `instructions`.
struct FunctionView {
  uint64_t entry = 0;
  std::map<uint64_t, Instruction> instructions;

  static FunctionView of(const ScannedFunction& function);
};

}  // namespace qv::lift
