/*
 * Builds the text of a C program that runs lifted functions from a fixed start state and prints
 * the result of each run. emit_test_harness joins the parts in the order C needs: the module from
 * emit_c_module, a piece table for each run of several pieces, the fixed support code, and last
 * the statements of main. harness_runs decides which pieces go together, and run_view gives the
 * interpreter's instructions for one such run, so a comparison of the two sides must use the same
 * grouping.
 */
#include "qv-lift/harness.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "qv-lift/emit.h"
#include "qv-lift/verification_state.h"

namespace qv::lift {
namespace {

// Guest memory, its fault counter, the start state and the report line. The start state must
// stay equal to verification_start_state().
static_assert(kVerificationMemoryBytes == 2u * 1024u * 1024u, "QV_GUEST_SIZE below must follow it");
// The block is raw text and cannot name the C++ constants, so these asserts tie its literals to
// them. They cover the size and sp only, not the register patterns in qv_reset, such as x3 =
// 0x1060.
static_assert(kVerificationSp == 0x100000u, "qv_reset's sp below must follow it");
// The text stops inside main, just after its variable, so emit_test_harness has to add the
// statements and the closing brace. Each run needs qv_reset first: it sets qv_running, which
// qv_fault writes through. In qv_fits the subtraction cannot wrap because the address is checked
// first; an 8-byte access at 0x1ffffc fails since only 4 bytes remain.
constexpr std::string_view kHarnessBlock = R"QVC(
#define QV_GUEST_SIZE (2u * 1024u * 1024u)
/* A caller that gives the interpreter a step budget compiles with the same one
 * (-DQV_HARNESS_BUDGET=n), so a function that loops forever ends on both sides. */
#ifndef QV_HARNESS_BUDGET
#define QV_HARNESS_BUDGET ((qv_i64)1 << 60)
#endif
static qv_u8  qv_guest[QV_GUEST_SIZE];
static int    qv_faults;
static Cpu   *qv_running;

/* The interpreter stops at a guest's first fault; a function that read 0 and went on could
 * loop forever (a scan over unmapped memory), so its budget ends at the next segment. */
static void qv_fault(void)
{
    qv_faults++;
    qv_running->budget = 0;
}

/* An access fits when addr + bytes <= QV_GUEST_SIZE, without wrap-around. */
static int qv_fits(qv_u64 addr, unsigned bytes)
{
    return addr <= QV_GUEST_SIZE && bytes <= QV_GUEST_SIZE - addr;
}

static qv_u64 qv_mem_read(void *ctx, qv_u64 addr, unsigned bytes)
{
    qv_u64 v = 0;
    unsigned i;
    (void)ctx;
    if (!qv_fits(addr, bytes)) {
        qv_fault();
        return 0;
    }
    for (i = 0; i < bytes; i++) v |= (qv_u64)qv_guest[addr + i] << (8u * i);
    return v;
}

static void qv_mem_write(void *ctx, qv_u64 addr, qv_u64 value, unsigned bytes)
{
    unsigned i;
    (void)ctx;
    if (!qv_fits(addr, bytes)) {
        qv_fault();
        return;
    }
    for (i = 0; i < bytes; i++) qv_guest[addr + i] = (qv_u8)(value >> (8u * i));
}

static void qv_reset(Cpu *cpu)
{
    int i;
    memset(cpu, 0, sizeof *cpu);
    memset(qv_guest, 0, sizeof qv_guest);
    qv_faults = 0;
    qv_running = cpu;
    for (i = 0; i < 31; i++) cpu->x[i] = 0x1000u + (qv_u64)i * 0x20u;
    for (i = 0; i < 32; i++) {
        cpu->v[i][0] = 0x2000u + (qv_u64)i * 0x10u;
        cpu->v[i][1] = 0x3000u + (qv_u64)i * 0x10u;
    }
    cpu->sp = 0x100000u;
    cpu->budget = QV_HARNESS_BUDGET;
    cpu->mem_read = qv_mem_read;
    cpu->mem_write = qv_mem_write;
}

/* Every register is printed, not a sample: a wrong lane or a stale upper half is exactly the
 * kind of fault a partial comparison hides. */
static void qv_report(const Cpu *cpu, qv_u64 base)
{
    int i;
    printf("fn=0x%llx halted=%d pc=%llx nzcv=%x", (unsigned long long)base, cpu->halted,
           (unsigned long long)cpu->pc, (unsigned)cpu->nzcv);
    for (i = 0; i < 31; i++) printf(" x%d=%llx", i, (unsigned long long)cpu->x[i]);
    printf(" sp=%llx", (unsigned long long)cpu->sp);
    for (i = 0; i < 32; i++)
        printf(" v%d=%llx:%llx", i, (unsigned long long)cpu->v[i][1], (unsigned long long)cpu->v[i][0]);
    printf("\n");
    /* Each function's faults right after its own line: qv_reset clears the count for the next. */
    if (qv_faults) printf("guest-memory-faults=%d\n", qv_faults);
}

/* A run goes on through its own pieces (a body cut at its branch targets) and ends where it
 * leaves them, as the interpreter's view of them does. */
static void qv_run(Cpu *cpu, const qv_func_entry *pieces)
{
    for (;;) {
        const qv_func_entry *e = pieces;
        while (e->fn && e->address != cpu->pc) e++;
        /* A trap, a pc outside the pieces, or a segment that ran out of budget ends it. */
        if (!e->fn || !e->fn(cpu) || cpu->svc == -2) return;
    }
}

int main(void)
{
    Cpu cpu;
)QVC";

}  // namespace

// The returned spans point into the caller's array, which must outlive them.
std::vector<std::span<const ScannedFunction>> harness_runs(std::span<const ScannedFunction> pieces) {
  std::vector<std::span<const ScannedFunction>> runs;
  size_t first = 0;
  while (first < pieces.size()) {
    // Starting one past `first` puts at least one piece in each group, even if the first piece
    // does not start a function, so the loop always advances.
    size_t end = first + 1;
    while (end < pieces.size() && !pieces[end].starts_function) ++end;
    // For pieces A (starts a function), B, and C (starts one), the groups are A-B and C. Without
    // calls they give two runs; a call in B alone splits its group, giving A, B and C.
    const auto function = pieces.subspan(first, end - first);
    if (std::none_of(function.begin(), function.end(), [](const ScannedFunction& p) { return p.has_calls; }))
      runs.push_back(function);
    else
      for (size_t i = 0; i < function.size(); ++i) runs.push_back(function.subspan(i, 1));
    first = end;
  }
  return runs;
}

FunctionView run_view(std::span<const ScannedFunction> run) {
  FunctionView view;
  // front() on an empty span is undefined, so an empty run gives a default view.
  if (run.empty()) return view;
  view.entry = run.front().entry;
  for (const ScannedFunction& piece : run) view.instructions.merge(FunctionView::of(piece).instructions);
  return view;
}

Result<std::string> emit_test_harness(std::string_view name, std::span<const ScannedFunction> functions) {
  std::string out = QV_TRY(emit_c_module(name, functions));
  const auto runs = harness_runs(functions);
  // The pieces of each run of several, by the block starts that enter them. A run of one
  // piece is one call: it may call itself, and a call ends a run.
  bool chained = false;
  for (size_t r = 0; r < runs.size(); ++r) {
    // Tables keep the run's own index, so runs of 2, 1 and 3 pieces produce qv_run_0 and qv_run_2,
    // the names the calls in main use below.
    if (runs[r].size() == 1) continue;
    chained = true;
    fmt::format_to(std::back_inserter(out), "static const qv_func_entry qv_run_{}[] = {{\n", r);
    // Each block start gets a row naming its piece's function, because control may enter a piece
    // at any of its blocks and qv_run looks for an exact match with cpu->pc.
    for (const ScannedFunction& piece : runs[r])
      for (const ScannedBlock& b : piece.blocks)
        fmt::format_to(std::back_inserter(out), "    {{ 0x{:x}ULL, {} }},\n", b.start, function_name(piece.entry));
    // The row with a null function ends the search in qv_run, which has no count to go by.
    out += "    { 0ULL, 0 }\n};\n";
  }
  // The tables have to be written before this point, as the block ends with main already open.
  out += kHarnessBlock;
  // Keep the compilers' unused-variable and unused-function warnings quiet.
  if (functions.empty()) out += "    memset(&cpu, 0, sizeof cpu);\n    (void)qv_reset;\n    (void)qv_report;\n";
  if (!chained) out += "    (void)qv_run;\n";
  for (size_t r = 0; r < runs.size(); ++r) {
    const uint64_t entry = runs[r].front().entry;
    // The pc is set after the reset, which zeroes the whole Cpu; qv_run finds its first piece by
    // it.
    fmt::format_to(std::back_inserter(out), "    qv_reset(&cpu);\n    cpu.pc = 0x{:x}ULL;\n", entry);
    // A single piece is called directly, once, and has no table.
    if (runs[r].size() == 1)
      fmt::format_to(std::back_inserter(out), "    (void){}(&cpu);\n", function_name(entry));
    else
      fmt::format_to(std::back_inserter(out), "    qv_run(&cpu, qv_run_{});\n", r);
    fmt::format_to(std::back_inserter(out), "    qv_report(&cpu, 0x{:x}ULL);\n", entry);
  }
  out += "    return 0;\n}\n";
  return out;
}

}  // namespace qv::lift
