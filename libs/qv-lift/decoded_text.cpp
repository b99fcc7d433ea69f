/*
 * Turns the instructions of a scan into sorted runs that can be looked up and stepped through.
 * Records go into the page table first, then their addresses are sorted, deduplicated and merged
 * into runs, and each run is threaded into RunOps. The runs hold raw pointers into both the pages
 * and the RunOp array, so a text keeps shared ownership of the two. Lookups afterwards search only
 * the runs, not the table.
 */
#include "qv-lift/decoded_text.h"

#include <algorithm>

namespace qv::lift {

DecodedCode::Page& DecodedCode::page_of(uint64_t address) {
  auto& page = pages_[address / kPageBytes];
  if (!page) {
    page = std::make_unique<Page>();
    for (auto& record : page->records) record.kind = Kind::None;
  }
  return *page;
}

void DecodedCode::enter(uint64_t address, const Instruction& record) {
  Page& page = page_of(address);
  // Address 0x1008 lies in page 1 at index 2.
  const size_t index = (address % kPageBytes) / 4;
  page.records[index] = record;
  page.ops[index] = loop_op(record, address);
}

const DecodedCode::Page* DecodedCode::page(uint64_t address) const {
  const auto it = pages_.find(address / kPageBytes);
  return it == pages_.end() ? nullptr : it->second.get();
}

DecodedText DecodedText::build(std::span<const ScannedFunction> scan, uint64_t entry,
                               std::shared_ptr<DecodedCode> code) {
  DecodedText text;
  text.code_ = code ? std::move(code) : std::make_shared<DecodedCode>();
  text.entry_ = entry;
  std::vector<uint64_t> addresses;
  for (const auto& fn : scan)
    for (const auto& block : fn.blocks)
      for (const auto& ins : block.instructions) {
        // A misaligned address would round down to the slot of the aligned instruction before it
        // and overwrite that record.
        if (ins.address % 4 != 0) continue;
        text.code_->enter(ins.address, ins.instruction);
        addresses.push_back(ins.address);
      }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  text.base_ = addresses.empty() ? entry : addresses.front();

  // Consecutive addresses become one run, cut at page ends so that a run's records are contiguous.
  auto runs = std::make_shared<std::vector<Run>>();
  std::vector<const LoopOp*> loop_ops;  // of each run
  for (uint64_t a : addresses) {
    // Addresses 0xFF8, 0xFFC and 0x1000 give two runs, 0xFF8 to 0x1000 and 0x1000 to 0x1004,
    // because the next page is a separate allocation.
    if (!runs->empty() && runs->back().end == a && a % DecodedCode::kPageBytes != 0) {
      runs->back().end = a + 4;
      continue;
    }
    DecodedCode::Page& page = text.code_->page_of(a);
    const size_t index = (a % DecodedCode::kPageBytes) / 4;
    runs->push_back({a, a + 4, &page.records[index], nullptr});
    loop_ops.push_back(&page.ops[index]);
  }
  runs->shrink_to_fit();
  // The RunOps of all runs in one array, placed once it holds them all.
  auto ops = std::make_shared<std::vector<RunOp>>();
  // Offsets rather than pointers, since the array can move while it grows and again when it is
  // shrunk.
  std::vector<size_t> firsts;
  for (size_t r = 0; r < runs->size(); ++r) {
    const Run& run = (*runs)[r];
    firsts.push_back(ops->size());
    thread_run(loop_ops[r], (run.end - run.start) / 4, run.start, *ops);
  }
  ops->shrink_to_fit();
  for (size_t r = 0; r < runs->size(); ++r) (*runs)[r].ops = ops->data() + firsts[r];
  // Set before the marking below, because run_of reads runs_.
  text.runs_ = std::move(runs);
  // The exit ops behind each run's last op, marked when control leaves the text with them.
  for (size_t r = 0; r < text.runs_->size(); ++r) {
    const Run& run = (*text.runs_)[r];
    // A run of 3 instructions whose ops start at 0, with the next run's at 5, has its exit ops at
    // 3 and 4.
    const size_t next = r + 1 < firsts.size() ? firsts[r + 1] : ops->size();
    for (size_t k = firsts[r] + (run.end - run.start) / 4; k < next; ++k)
      (*ops)[k].s = text.run_of((*ops)[k].imm) ? 0 : 1;
  }
  text.ops_ = std::move(ops);
  // run_of does not check alignment, so a misaligned entry inside a run has to be refused here.
  text.entry_run_ = (entry % 4 != 0) ? nullptr : text.run_of(entry);
  return text;
}

DecodedText DecodedText::build(const ScannedFunction& function, std::shared_ptr<DecodedCode> code) {
  return build(std::span(&function, 1), function.entry, std::move(code));
}

// The copy shares the runs and ops, so only the entry's run is looked up again.
DecodedText DecodedText::with_entry(uint64_t entry) const {
  DecodedText text = *this;
  text.entry_ = entry;
  text.entry_run_ = (entry % 4 != 0) ? nullptr : text.run_of(entry);
  return text;
}

const DecodedText::Run* DecodedText::run_of(uint64_t address) const {
  const auto& runs = *runs_;
  // Most lookups that fail are exits far from the text (host slots, returns to other code).
  if (runs.empty() || address < runs.front().start || address >= runs.back().end) return nullptr;
  // Finds the first run starting after the address; the one before it is the only candidate, and
  // its end decides whether the address falls in a gap.
  auto it = std::upper_bound(runs.begin(), runs.end(), address, [](uint64_t a, const Run& r) { return a < r.start; });
  if (it == runs.begin()) return nullptr;
  --it;
  return address < it->end ? &*it : nullptr;
}

const Instruction* DecodedText::find(uint64_t address) const {
  if (address % 4 != 0) return nullptr;
  const Run* run = run_of(address);
  return run ? run->records + (address - run->start) / 4 : nullptr;
}

FunctionView FunctionView::of(const ScannedFunction& function) {
  FunctionView view;
  view.entry = function.entry;
  for (const auto& block : function.blocks)
    for (const auto& ins : block.instructions) view.instructions.insert_or_assign(ins.address, ins.instruction);
  return view;
}

}  // namespace qv::lift
