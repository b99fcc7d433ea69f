/* Oracle runner: an AArch64 Linux program (static, run under qemu-aarch64)
 * that executes instruction sequences from a case file and prints the
 * machine state after each one.
 *
 * Case file (little-endian): "QVOR", u32 case count, then per case
 *   u64 x0..x30, sp, nzcv, fpcr, fpsr, v0..v31 (low word, high word),
 *   u32 word count, the words, u32 data length, the data bytes.
 * The data area lives at a fixed address (the interpreter's guest address of
 * the same bytes) and is zeroed, then filled with the case's data. The case's
 * words start at a fixed address too, so that pc-relative results (ADR, the
 * link register, literal loads) are the same in every reading.
 * Each case prints one line: "case N" and hex fields x0..x30 sp nzcv fpcr
 * fpsr v0lo v0hi .. v31hi digest. A fault prints "fault N SIGNAL INDEX" (the
 * instruction's index in the sequence) and ends the program. */

#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#ifndef QV_ORACLE_DATA_BASE
#error "QV_ORACLE_DATA_BASE must be given"
#endif
#ifndef QV_ORACLE_DATA_BYTES
#error "QV_ORACLE_DATA_BYTES must be given"
#endif
#ifndef QV_ORACLE_CODE_BASE
#error "QV_ORACLE_CODE_BASE must be given"
#endif
#ifndef QV_ORACLE_WORDS_AT
#error "QV_ORACLE_WORDS_AT must be given"
#endif

/* The assembly below reaches these fields by the numeric offsets noted beside them, so a field
   that is moved or added needs the same change there. The first part is the case's state, loaded
   by the prologue and overwritten by the epilogue with the end state. The host_ part keeps what
   the C caller expects to find again: the prologue fills it and the epilogue restores from it. */
struct Ctx {
  uint64_t x[31]; /* 0 */
  uint64_t sp;    /* 248 */
  uint64_t nzcv;  /* 256 */
  uint64_t fpcr;  /* 264 */
  uint64_t fpsr;  /* 272 */
  /* Moves v from 280 to 288, a multiple of 16. */
  uint64_t pad;   /* 280 */
  uint64_t v[64]; /* 288 */
  uint64_t host_x[12]; /* 800: x19..x30 */
  uint64_t host_d[8];  /* 896: d8..d15 */
  uint64_t host_sp;    /* 960 */
  /* The thread pointer. The epilogue needs one free register to address the context, so it parks
     the case's x30 in tpidr_el0, stores it from there and then puts this value back. */
  uint64_t host_tpidr; /* 968 */
  uint64_t host_fpcr;  /* 976 */
  uint64_t host_fpsr;  /* 984 */
};

/* These hold the bases used in the assembly: #288 for the vectors and #800 for the host part,
   where host_sp is reached as 800 + 160. */
_Static_assert(__builtin_offsetof(struct Ctx, v) == 288, "layout");
_Static_assert(__builtin_offsetof(struct Ctx, host_x) == 800, "layout");
_Static_assert(__builtin_offsetof(struct Ctx, host_sp) == 960, "layout");

/* Templates copied around the case's words. Each loads the context's address
 * from its own literal, so both stay position independent. */
__asm__(
    ".text\n"
    ".balign 8\n"
    ".global qv_prologue_start\n"
    "qv_prologue_start:\n"
    "  ldr x16, qv_prologue_literal\n"
    "  b 1f\n"
    "  .balign 8\n"
    ".global qv_prologue_literal\n"
    "qv_prologue_literal: .quad 0\n"
    "1:\n"
    "  add x17, x16, #800\n"
    "  stp x19, x20, [x17, #0]\n"
    "  stp x21, x22, [x17, #16]\n"
    "  stp x23, x24, [x17, #32]\n"
    "  stp x25, x26, [x17, #48]\n"
    "  stp x27, x28, [x17, #64]\n"
    "  stp x29, x30, [x17, #80]\n"
    "  stp d8, d9, [x17, #96]\n"
    "  stp d10, d11, [x17, #112]\n"
    "  stp d12, d13, [x17, #128]\n"
    "  stp d14, d15, [x17, #144]\n"
    "  mov x18, sp\n"
    "  str x18, [x17, #160]\n"
    "  mrs x18, tpidr_el0\n"
    "  str x18, [x17, #168]\n"
    "  mrs x18, fpcr\n"
    "  str x18, [x17, #176]\n"
    "  mrs x18, fpsr\n"
    "  str x18, [x17, #184]\n"
    "  ldr x17, [x16, #256]\n"
    "  msr nzcv, x17\n"
    "  ldr x17, [x16, #264]\n"
    "  msr fpcr, x17\n"
    "  ldr x17, [x16, #272]\n"
    "  msr fpsr, x17\n"
    "  ldr x17, [x16, #248]\n"
    "  mov sp, x17\n"
    "  add x17, x16, #288\n"
    "  ldp q0, q1, [x17, #0]\n"
    "  ldp q2, q3, [x17, #32]\n"
    "  ldp q4, q5, [x17, #64]\n"
    "  ldp q6, q7, [x17, #96]\n"
    "  ldp q8, q9, [x17, #128]\n"
    "  ldp q10, q11, [x17, #160]\n"
    "  ldp q12, q13, [x17, #192]\n"
    "  ldp q14, q15, [x17, #224]\n"
    "  ldp q16, q17, [x17, #256]\n"
    "  ldp q18, q19, [x17, #288]\n"
    "  ldp q20, q21, [x17, #320]\n"
    "  ldp q22, q23, [x17, #352]\n"
    "  ldp q24, q25, [x17, #384]\n"
    "  ldp q26, q27, [x17, #416]\n"
    "  ldp q28, q29, [x17, #448]\n"
    "  ldp q30, q31, [x17, #480]\n"
    "  mov x30, x16\n"
    "  ldp x0, x1, [x30, #0]\n"
    "  ldp x2, x3, [x30, #16]\n"
    "  ldp x4, x5, [x30, #32]\n"
    "  ldp x6, x7, [x30, #48]\n"
    "  ldp x8, x9, [x30, #64]\n"
    "  ldp x10, x11, [x30, #80]\n"
    "  ldp x12, x13, [x30, #96]\n"
    "  ldp x14, x15, [x30, #112]\n"
    "  ldp x16, x17, [x30, #128]\n"
    "  ldp x18, x19, [x30, #144]\n"
    "  ldp x20, x21, [x30, #160]\n"
    "  ldp x22, x23, [x30, #176]\n"
    "  ldp x24, x25, [x30, #192]\n"
    "  ldp x26, x27, [x30, #208]\n"
    "  ldp x28, x29, [x30, #224]\n"
    "  ldr x30, [x30, #240]\n"
    ".global qv_prologue_end\n"
    "qv_prologue_end:\n"
    ".balign 8\n"
    ".global qv_epilogue_start\n"
    "qv_epilogue_start:\n"
    "  msr tpidr_el0, x30\n"
    "  ldr x30, qv_epilogue_literal\n"
    "  b 1f\n"
    "  .balign 8\n"
    ".global qv_epilogue_literal\n"
    "qv_epilogue_literal: .quad 0\n"
    "1:\n"
    "  stp x0, x1, [x30, #0]\n"
    "  stp x2, x3, [x30, #16]\n"
    "  stp x4, x5, [x30, #32]\n"
    "  stp x6, x7, [x30, #48]\n"
    "  stp x8, x9, [x30, #64]\n"
    "  stp x10, x11, [x30, #80]\n"
    "  stp x12, x13, [x30, #96]\n"
    "  stp x14, x15, [x30, #112]\n"
    "  stp x16, x17, [x30, #128]\n"
    "  stp x18, x19, [x30, #144]\n"
    "  stp x20, x21, [x30, #160]\n"
    "  stp x22, x23, [x30, #176]\n"
    "  stp x24, x25, [x30, #192]\n"
    "  stp x26, x27, [x30, #208]\n"
    "  stp x28, x29, [x30, #224]\n"
    "  mrs x0, tpidr_el0\n"
    "  str x0, [x30, #240]\n"
    "  mov x0, sp\n"
    "  str x0, [x30, #248]\n"
    "  mrs x0, nzcv\n"
    "  str x0, [x30, #256]\n"
    "  mrs x0, fpcr\n"
    "  str x0, [x30, #264]\n"
    "  mrs x0, fpsr\n"
    "  str x0, [x30, #272]\n"
    "  add x17, x30, #288\n"
    "  stp q0, q1, [x17, #0]\n"
    "  stp q2, q3, [x17, #32]\n"
    "  stp q4, q5, [x17, #64]\n"
    "  stp q6, q7, [x17, #96]\n"
    "  stp q8, q9, [x17, #128]\n"
    "  stp q10, q11, [x17, #160]\n"
    "  stp q12, q13, [x17, #192]\n"
    "  stp q14, q15, [x17, #224]\n"
    "  stp q16, q17, [x17, #256]\n"
    "  stp q18, q19, [x17, #288]\n"
    "  stp q20, q21, [x17, #320]\n"
    "  stp q22, q23, [x17, #352]\n"
    "  stp q24, q25, [x17, #384]\n"
    "  stp q26, q27, [x17, #416]\n"
    "  stp q28, q29, [x17, #448]\n"
    "  stp q30, q31, [x17, #480]\n"
    "  add x17, x30, #800\n"
    "  ldr x18, [x17, #168]\n"
    "  msr tpidr_el0, x18\n"
    "  ldr x18, [x17, #176]\n"
    "  msr fpcr, x18\n"
    "  ldr x18, [x17, #184]\n"
    "  msr fpsr, x18\n"
    "  ldr x18, [x17, #160]\n"
    "  mov sp, x18\n"
    "  ldp x19, x20, [x17, #0]\n"
    "  ldp x21, x22, [x17, #16]\n"
    "  ldp x23, x24, [x17, #32]\n"
    "  ldp x25, x26, [x17, #48]\n"
    "  ldp x27, x28, [x17, #64]\n"
    "  ldp x29, x30, [x17, #80]\n"
    "  ldp d8, d9, [x17, #96]\n"
    "  ldp d10, d11, [x17, #112]\n"
    "  ldp d12, d13, [x17, #128]\n"
    "  ldp d14, d15, [x17, #144]\n"
    "  ret\n"
    ".global qv_epilogue_end\n"
    "qv_epilogue_end:\n");

/* Labels inside the templates, declared as arrays so that their names stand for addresses.
   Differences between them give each template's size and the place of its literal within a copy. */
extern const char qv_prologue_start[], qv_prologue_literal[], qv_prologue_end[];
extern const char qv_epilogue_start[], qv_epilogue_literal[], qv_epilogue_end[];

/* One mapping holds the context at its start, then the prologue, the case's words and the
   epilogue. */
#define CODE_BYTES (1u << 20)

static struct Ctx* ctx;
static uint8_t* code;
static uint32_t* words_at; /* first word of the case in the code area */
/* The host's thread pointer for on_fault, which may interrupt code while tpidr_el0 holds something
   else. */
static uint64_t saved_tpidr;
/* Global so that on_fault can name the case that was running. */
static unsigned current_case;

static char out[1 << 16];
static size_t out_len;

/* write may take only part of the buffer, so it is called until all is out; a failure ends the
   program with code 4. Using write directly keeps stdio out of the signal handler, which calls
   this too. */
static void flush_out(void) {
  size_t done = 0;
  while (done < out_len) {
    ssize_t n = write(1, out + done, out_len - done);
    if (n <= 0) _exit(4);
    done += (size_t)n;
  }
  out_len = 0;
}

/* Flushes first when the text would not fit. One piece must itself fit the buffer, which holds for
   the short words and numbers passed here. */
static void put_text(const char* s) {
  size_t n = strlen(s);
  if (out_len + n > sizeof out) flush_out();
  memcpy(out + out_len, s, n);
  out_len += n;
}

/* Builds the digits from the end of the buffer backwards and puts a space in front, so fields need
   no other separator: 31 gives " 1f". The loop runs at least once, so zero prints as " 0" and the
   field count stays right. The longest value needs 16 digits, the space and the end mark, 18 of
   the 20 bytes. */
static void put_hex(uint64_t v) {
  char buf[20];
  int i = 19;
  buf[i] = 0;
  do {
    buf[--i] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v);
  buf[--i] = ' ';
  put_text(buf + i);
}

/* Works like put_hex but adds no space. The largest 64-bit value has 20 digits, which fits. */
static void put_dec(uint64_t v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  put_text(buf + i);
}

/* FNV-1a over the area's 64-bit little-endian words. */
static uint64_t area_digest(const uint64_t* words, size_t count) {
  /* Start value, multiplier and word order have to match data_digest in oracle.cpp, or equal
     memory would compare as different. */
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < count; ++i) {
    h ^= words[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

/* Reports the fault and ends the program, since the registers and the stack pointer belong to the
   case at this point. Exit code 3 tells a fault from a usage or file error, which gives 2. */
static void on_fault(int sig, siginfo_t* info, void* uc_void) {
  (void)info;
  /* Comes first because library code may reach thread-local data through this register, and the
     epilogue or the case may have changed it. */
  __asm__ volatile("msr tpidr_el0, %0" ::"r"(saved_tpidr));
  ucontext_t* uc = (ucontext_t*)uc_void;
  uint64_t pc = uc->uc_mcontext.pc;
  /* The distance from the first word in instructions: a pc 8 bytes after words_at gives 2. A
     negative index lies before the words, as in the prologue; one at or past the word count lies
     behind them, as in the epilogue. */
  int64_t index = ((int64_t)pc - (int64_t)(uintptr_t)words_at) / 4;
  flush_out();
  put_text("fault ");
  put_dec(current_case);
  put_text(" ");
  put_dec((uint64_t)sig);
  /* put_dec takes unsigned values, so the sign is written here and the magnitude after it. */
  put_text(index < 0 ? " -" : " ");
  put_dec((uint64_t)(index < 0 ? -index : index));
  put_text("\n");
  flush_out();
  _exit(3);
}

/* Sends out the lines of finished cases before the message, then returns the exit code for main to
   pass on. */
static int fail(const char* what) {
  flush_out();
  fprintf(stderr, "oracle runner: %s\n", what);
  return 2;
}

/* The whole case file in memory; input_pos stays at or below input_len, which the subtraction in
   take relies on. */
static uint8_t* input;
static size_t input_len, input_pos;

/* Compares with what is left rather than adding to the position, so a huge n cannot wrap around.
   When too little is left it copies nothing and returns 0. */
static int take(void* dst, size_t n) {
  if (n > input_len - input_pos) return 0;
  memcpy(dst, input + input_pos, n);
  input_pos += n;
  return 1;
}

/* Maps the two fixed areas, sets up the fault handler, then takes the cases one by one: it reads
   the start state into ctx, builds prologue, words and epilogue in the code area, fills the data
   area, calls the code and prints the state left in ctx. */
int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: runner CASEFILE");
  FILE* f = fopen(argv[1], "rb");
  if (!f) return fail("cannot open the case file");
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* The extra byte keeps the request above zero for an empty file, which is then refused for its
     missing magic. */
  input = malloc((size_t)size + 1);
  if (!input || fread(input, 1, (size_t)size, f) != (size_t)size) return fail("cannot read the case file");
  fclose(f);
  input_len = (size_t)size;

  /* MAP_FIXED_NOREPLACE refuses the address when something is mapped there already, instead of
     replacing it. The comparison below catches that failure as well as a mapping placed elsewhere. */
  uint8_t* data = mmap((void*)(uintptr_t)QV_ORACLE_DATA_BASE, QV_ORACLE_DATA_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (data != (uint8_t*)(uintptr_t)QV_ORACLE_DATA_BASE) return fail("cannot map the data area");
  /* Writable and executable at once, because each case's code is written here and then run, and
     the context beside it is stored to by that code. */
  code = mmap((void*)(uintptr_t)QV_ORACLE_CODE_BASE, CODE_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (code != (uint8_t*)(uintptr_t)QV_ORACLE_CODE_BASE) return fail("cannot map the code area");
  ctx = (struct Ctx*)code;

  /* A case may load any value into sp, so the handler needs a stack of its own. */
  static uint8_t alt_stack[1 << 16];
  stack_t ss = {.ss_sp = alt_stack, .ss_size = sizeof alt_stack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
  for (unsigned i = 0; i < sizeof sigs / sizeof sigs[0]; ++i) sigaction(sigs[i], &sa, NULL);
  __asm__ volatile("mrs %0, tpidr_el0" : "=r"(saved_tpidr));

  char magic[4];
  uint32_t count;
  if (!take(magic, 4) || memcmp(magic, "QVOR", 4) != 0 || !take(&count, 4)) return fail("not a case file");

  const size_t pro = (size_t)(qv_prologue_end - qv_prologue_start);
  const size_t epi = (size_t)(qv_epilogue_end - qv_epilogue_start);
  /* The prologue ends where the words begin; its start stays 8-aligned for its literal, nops fill the gap. */
  const size_t words_offset = (size_t)(QV_ORACLE_WORDS_AT - QV_ORACLE_CODE_BASE);
  /* With the prologue's 65 words, 260 bytes, and the words at offset 65536, this is 65276 rounded
     down to 65272, which leaves 4 bytes for one nop. */
  const size_t code_at = (words_offset - pro) & ~(size_t)7;
  /* The context fills the start of the same area and must not be overwritten by the prologue. */
  if (code_at < sizeof(struct Ctx)) return fail("the prologue does not fit before the words");
  for (current_case = 0; current_case < count; ++current_case) {
    /* x0..x30, sp, nzcv, fpcr and fpsr in file order. They are not read straight into ctx because
       its pad field has no place in the file. */
    uint64_t head[35];
    uint32_t nwords, ndata;
    if (!take(head, sizeof head) || !take(ctx->v, sizeof ctx->v) || !take(&nwords, 4)) return fail("truncated case");
    /* The 16 spare bytes cover the nop that may be needed to align the epilogue. The count is
       widened before multiplying, so a large one cannot wrap in 32 bits. */
    if ((size_t)nwords * 4 + epi + words_offset + 16 > CODE_BYTES) return fail("sequence too long");
    memcpy(ctx->x, head, 31 * 8);
    ctx->sp = head[31];
    ctx->nzcv = head[32];
    ctx->fpcr = head[33];
    ctx->fpsr = head[34];
    uint8_t* p = code + code_at;
    memcpy(p, qv_prologue_start, pro);
    uint64_t ctx_addr = (uint64_t)(uintptr_t)ctx;
    /* Writes the context's address into the copy's literal; the template itself stays unchanged. */
    memcpy(p + (qv_prologue_literal - qv_prologue_start), &ctx_addr, 8);
    p += pro;
    while (p < code + words_offset) {
      uint32_t nop = 0xd503201f;
      memcpy(p, &nop, 4);
      p += 4;
    }
    /* p is now at QV_ORACLE_WORDS_AT; on_fault counts its index from here. */
    words_at = (uint32_t*)p;
    if (!take(p, (size_t)nwords * 4)) return fail("truncated case");
    p += (size_t)nwords * 4;
    /* The epilogue keeps its 8-byte literal aligned as in the template. */
    while ((uintptr_t)p % 8 != 0) {
      uint32_t nop = 0xd503201f;
      memcpy(p, &nop, 4);
      p += 4;
    }
    /* Follows the last word directly, apart from the aligning nop, so a sequence that falls
       through runs into it. */
    memcpy(p, qv_epilogue_start, epi);
    memcpy(p + (qv_epilogue_literal - qv_epilogue_start), &ctx_addr, 8);
    p += epi;
    if (!take(&ndata, 4) || ndata > QV_ORACLE_DATA_BYTES) return fail("bad data length");
    /* Clears what the case before left, so bytes beyond ndata start as zero. */
    memset(data, 0, QV_ORACLE_DATA_BYTES);
    if (!take(data, ndata)) return fail("truncated case");
    /* The code was written as data; this makes the processor fetch the new instructions rather
       than older ones from the same addresses. The range runs from the prologue to the epilogue's
       end. */
    __builtin___clear_cache((char*)code + code_at, (char*)p);

    ((void (*)(void))(code + code_at))();

    /* By now the epilogue has put the end state into ctx and given back the host's sp, thread
       pointer, fpcr, fpsr and saved registers, so plain C can go on. */
    put_text("case ");
    put_dec(current_case);
    for (int i = 0; i < 31; ++i) put_hex(ctx->x[i]);
    put_hex(ctx->sp);
    put_hex(ctx->nzcv);
    put_hex(ctx->fpcr);
    put_hex(ctx->fpsr);
    /* Each vector lies in memory low half first, so this prints v0lo, v0hi, v1lo and so on. */
    for (int i = 0; i < 64; ++i) put_hex(ctx->v[i]);
    put_hex(area_digest((const uint64_t*)data, QV_ORACLE_DATA_BYTES / 8));
    put_text("\n");
  }
  flush_out();
  return 0;
}
