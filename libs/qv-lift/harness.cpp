#include "qv-lift/harness.h"

#include <iterator>

#include <fmt/format.h>

#include "qv-lift/emit.h"
#include "qv-lift/verification_state.h"

namespace qv::lift {
namespace {

// Guest memory, its fault counter, the start state and the report line. The start state must
// stay equal to verification_start_state().
static_assert(kVerificationMemoryBytes == 2u * 1024u * 1024u, "QV_GUEST_SIZE below must follow it");
static_assert(kVerificationSp == 0x100000u, "qv_reset's sp below must follow it");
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

int main(void)
{
    Cpu cpu;
)QVC";

}  // namespace

Result<std::string> emit_test_harness(std::string_view name, std::span<const ScannedFunction> functions) {
  std::string out = QV_TRY(emit_c_module(name, functions));
  out += kHarnessBlock;
  // With nothing to run, keep the compilers' unused-variable and unused-function warnings quiet.
  if (functions.empty()) out += "    memset(&cpu, 0, sizeof cpu);\n    (void)qv_reset;\n    (void)qv_report;\n";
  for (const auto& fn : functions) {
    fmt::format_to(std::back_inserter(out),
                   "    qv_reset(&cpu);\n    cpu.pc = 0x{0:x}ULL;\n    (void){1}(&cpu);\n    qv_report(&cpu, 0x{0:x}ULL);\n",
                   fn.entry, function_name(fn.entry));
  }
  out += "    return 0;\n}\n";
  return out;
}

}  // namespace qv::lift
