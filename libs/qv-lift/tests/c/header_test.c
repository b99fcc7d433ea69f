/* Behaviour of qv_aarch64.h, checked in C on the routines the emitted code calls. */
#include "qv_aarch64.h"

/* Both counters run across all test functions and feed the summary in main. */
static int failures;
static int checks;

/* Counts and reports but doesn't stop, so one run lists every mismatch. */
static void check(int line, const char *what, qv_u64 got, qv_u64 want)
{
    checks++;
    if (got != want) {
        failures++;
        printf("line %d: %s: got 0x%llx, want 0x%llx\n", line, what, (unsigned long long)got, (unsigned long long)want);
    }
}
/* Both sides are converted to 64 bits before comparison, and the expression's own text becomes the
   label. Floating-point results must be passed as bit patterns, since the cast would convert a
   double by value and lose its fraction. */
#define CHECK(expr, want) check(__LINE__, #expr, (qv_u64)(expr), (qv_u64)(want))

/* Callbacks that read as zero and drop writes. A store that ended up here instead of in the memory
   array would show as a failed read-back. */
static qv_u64 no_read(void *ctx, qv_u64 addr, unsigned bytes) { (void)ctx; (void)addr; (void)bytes; return 0; }
static void no_write(void *ctx, qv_u64 addr, qv_u64 value, unsigned bytes) { (void)ctx; (void)addr; (void)value; (void)bytes; }

/* Shared by all tests and not cleared by reset, so a test must fill the bytes it later reads. */
static qv_u8 memory[4096];

/* The memset has to come first, or it would wipe the callbacks and the memory window set after it. */
static void reset(Cpu *cpu)
{
    memset(cpu, 0, sizeof *cpu);
    cpu->mem_read = no_read;
    cpu->mem_write = no_write;
    cpu->mem_base = memory;
    cpu->mem_size = sizeof memory;
}

/* D and S give the bit pattern of a constant: D(1.0) is 0x3FF0000000000000 and S(1.0f) is
   0x3F800000. */
static qv_u64 D(double d) { return qv_fp_bits(d); }
static qv_u64 S(float f) { return qv_fp_bits32(f); }
/* Overwrites the whole register, so each call also drops the settings of the one before. Rounding
   mode 3 alone gives 0xC00000. */
static void set_mode(Cpu *cpu, unsigned rmode, int fz, int dn)
{
    cpu->fpcr = ((qv_u64)rmode << 22) | ((qv_u64)fz << 24) | ((qv_u64)dn << 25);
}

static void registers_and_system(void)
{
    Cpu c;
    qv_u64 out = 0;
    reset(&c);
    c.sp = 0x5000;
    c.x[0] = 7;
    /* Register number 31 is the stack pointer or the zero register, depending on the last
       argument. */
    CHECK(QV_R(&c, 31, 1), 0x5000);
    CHECK(QV_R(&c, 31, 0), 0);
    /* A write to the zero register must vanish without touching sp or another register. */
    QV_W(&c, 31, 0, 99);
    CHECK(c.sp, 0x5000);
    CHECK(c.x[0], 7);
    QV_W(&c, 31, 1, 0x6000);
    CHECK(c.sp, 0x6000);
    CHECK(QV_M32(0x123456789ULL), 0x23456789);
    /* The value arrives through out and the return value tells success, so each check joins the
       two. */
    CHECK(qv_mrs(&c, 0, 0x5F00u, &out) && out == 19200000u, 1);
    CHECK(qv_mrs(&c, 0, 0x5F01u, &out) && out == 0, 1);
    /* nzcv holds the flags in its low four bits, N as 8, Z as 4, C as 2 and V as 1. The system
       register view has them at bits 28 to 31, hence 0x6 reads as 0x60000000. */
    c.nzcv = 0x6;
    CHECK(qv_mrs(&c, 0, 0x5A10u, &out) && out == 0x60000000u, 1);
    CHECK(qv_msr(&c, 0, 0x5A10u, 0xF0000000u), 1);
    CHECK(c.nzcv, 0xF);
    /* A refused access returns 0 and halts the CPU. */
    CHECK(qv_msr(&c, 0x40, 0x5E83u, 1), 0);
    CHECK(c.halted, 1);
    CHECK(qv_mrs(&c, 0x1234, 0x5E84u, &out), 0);
    /* The CPU had already halted, yet the reason and pc expected are those of this later failure. */
    CHECK(strcmp(c.halt_reason, "pc=0x1234 mrs from a system register that is not modelled"), 0);
    CHECK(c.pc, 0x1234);
    c.v[3][1] = 0x55;
    /* A 4-byte write keeps the low word of the value and clears the rest of the 128-bit register,
       including the 0x55 planted above. */
    qv_vset(&c, 3, 4, 0x1122334455667788ULL);
    CHECK(c.v[3][0], 0x55667788);
    CHECK(c.v[3][1], 0);
    /* Little-endian order puts 08 at address 16 and 07 at 17, so the unaligned 4-byte load at 17
       collects 07 06 05 04. */
    qv_store(&c, 16, 0x0102030405060708ULL, 8);
    CHECK(qv_load(&c, 16, 2), 0x0708);
    CHECK(qv_load(&c, 17, 4), 0x04050607);
}

static void flags_and_conditions(void)
{
    Cpu c;
    reset(&c);
    /* The flag routines receive both operands and the finished result; the last argument selects
       64-bit or 32-bit width. */
    qv_flags_add(&c, 0xFFFFFFFFFFFFFFFFULL, 1, 0, 1);
    CHECK(c.nzcv, 0x6); /* Z C */
    qv_flags_add(&c, 0x7FFFFFFF, 1, 0x80000000, 0);
    CHECK(c.nzcv, 0x9); /* N V */
    qv_flags_sub(&c, 5, 5, 0, 1);
    CHECK(c.nzcv, 0x6);
    /* C means "no borrow" for subtraction, so 0 - 1 leaves it clear while 5 - 5 above sets it. */
    qv_flags_sub(&c, 0, 1, ~0ULL, 1);
    CHECK(c.nzcv, 0x8);
    qv_flags_sub(&c, 0x80000000, 1, 0x7FFFFFFF, 0);
    CHECK(c.nzcv, 0x3); /* C V */
    qv_flags_nz(&c, 0x80000000, 0);
    CHECK(c.nzcv, 0x8);
    c.nzcv = 0x2;
    /* The incoming carry is the 1 that wraps all ones to zero, giving Z and a new carry. */
    CHECK(qv_adc(&c, ~0ULL, 0, 1, 1), 0);
    CHECK(c.nzcv, 0x6);
    c.nzcv = 0x0;
    CHECK(qv_adc(&c, 5, ~(qv_u64)3, 1, 1), 1); /* SBCS 5 - 3 - 1 */
    CHECK(c.nzcv, 0x2);
    c.nzcv = 0x0;
    CHECK(qv_adc(&c, 0x7FFFFFFF, 0, 1, 0), 0x7FFFFFFF);
    /* With N equal to V and Z clear, conditions 10 (signed >=) and 12 (signed >) hold and 11
       (signed <) doesn't. */
    c.nzcv = 0x8 | 0x1; /* N = V */
    CHECK(qv_cond(&c, 10), 1);
    CHECK(qv_cond(&c, 12), 1);
    CHECK(qv_cond(&c, 11), 0);
    c.nzcv = 0x2;
    CHECK(qv_cond(&c, 8), 1);
    CHECK(qv_cond(&c, 9), 0);
    /* Condition 15 holds like 14, so the usual rule that an odd number inverts its even neighbour
       must not apply to it. */
    CHECK(qv_cond(&c, 15), 1);
    c.nzcv = 0;
    /* Z is clear, so condition 0 fails and the second operand is taken and altered: 0xFFFFFFFF + 1
       wraps to 0 in 32 bits, then 5 is negated, then inverted. */
    CHECK(qv_condsel(&c, 0, 1, 0xFFFFFFFF, 2, 0), 0);
    CHECK(qv_condsel(&c, 0, 1, 5, 4, 1), (qv_u64)0 - 5);
    CHECK(qv_condsel(&c, 0, 1, 5, 3, 0), 0xFFFFFFFA);
}

static void integer_routines(void)
{
    /* The amount is taken modulo the width, so 64 acts as 0; a plain C shift by 64 would be
       undefined. */
    CHECK(qv_shift(0x1234, 0, 64, 1), 0x1234);
    /* The sign comes from bit 31 in the 32-bit form, and the upper half of the result stays zero. */
    CHECK(qv_shift(0x80000000, 2, 4, 0), 0xF8000000);
    CHECK(qv_shift(0x8000000000000000ULL, 2, 63, 1), ~0ULL);
    CHECK(qv_shift(0x1, 3, 1, 0), 0x80000000);
    CHECK(qv_shift(0x1, 3, 1, 1), 0x8000000000000000ULL);
    CHECK(qv_shift(0xFFFFFFFF00000001ULL, 0, 35, 0), 8); /* 35 mod 32 = 3, on the low word */
    CHECK(qv_extend(0x80, 4), 0xFFFFFFFFFFFFFF80ULL);
    CHECK(qv_extend(0x1FFFF, 1), 0xFFFF);
    CHECK(qv_extend(0x80000000, 6), 0xFFFFFFFF80000000ULL);
    CHECK(qv_extend(0x180000000ULL, 2), 0x80000000);
    CHECK(qv_extend(0x8000, 13), 0xFFFFFFFFFFFF8000ULL); /* option taken modulo 8 */
    /* A full-width mask can't be built as (1 << 64) - 1 in C, which makes 64 the edge case. */
    CHECK(qv_ones(64), ~0ULL);
    CHECK(qv_ones(5), 31);
    CHECK(qv_rbit(1, 1), 0x8000000000000000ULL);
    CHECK(qv_rbit(1, 0), 0x80000000);
    /* Reversal happens within the low 32 bits: bits 4 to 7 land on bits 24 to 27. */
    CHECK(qv_rbit(0xF0, 0), 0x0F000000);
    /* The second argument is the group size in bytes; bytes are reversed inside each group and the
       groups stay in place. */
    CHECK(qv_rev_within(0x11223344, 4, 0), 0x44332211);
    CHECK(qv_rev_within(0x1122334455667788ULL, 2, 1), 0x2211443366558877ULL);
    CHECK(qv_rev_within(0x1122334455667788ULL, 4, 1), 0x4433221188776655ULL);
    CHECK(qv_rev_within(0x1122334455667788ULL, 8, 1), 0x8877665544332211ULL);
    /* A zero input counts the full width, a case that compiler intrinsics for this may leave
       undefined. */
    CHECK(qv_clz(0, 0), 32);
    CHECK(qv_clz(0, 1), 64);
    CHECK(qv_clz(1, 1), 63);
    CHECK(qv_clz(0xFFFFFFFF00000001ULL, 0), 31);
    /* The count excludes the sign bit itself, so 63 is the maximum and 0xC0000000 gives 1. */
    CHECK(qv_cls(0, 1), 63);
    CHECK(qv_cls(~0ULL, 1), 63);
    CHECK(qv_cls(0, 0), 31);
    CHECK(qv_cls(0xC0000000, 0), 1);
    CHECK(qv_sext(0x80, 7, 1), 0xFFFFFFFFFFFFFF80ULL);
    CHECK(qv_sext(0x80, 7, 0), 0xFFFFFF80);
    /* UBFX x, #4, #8; SBFX; UBFIZ (LSL #8 as UBFM immr 56 imms 55); BFI; BFXIL; ASR #4 (SBFM 4, 63). */
    CHECK(qv_bitfield(0xABCD, 0, 4, 11, 2, 1), 0xBC);
    CHECK(qv_bitfield(0x0F80, 0, 4, 11, 0, 1), 0xFFFFFFFFFFFFFFF8ULL);
    /* When imms is below immr the field moves up instead: the low 56 bits go to position 64 - 56 =
       8. */
    CHECK(qv_bitfield(0xFF, 0, 56, 55, 2, 1), 0xFF00);
    CHECK(qv_bitfield(0x5, 0xFFFFFFFF, 28, 3, 1, 0), 0xFFFFFF5F); /* BFI w, #4, #4 */
    CHECK(qv_bitfield(0xAB0, 0xFFFF, 4, 11, 1, 1), 0xFFAB);        /* BFXIL #4, #8 */
    CHECK(qv_bitfield(0x8000000000000000ULL, 0, 4, 63, 0, 1), 0xF800000000000000ULL);
    CHECK(qv_bitfield(0x1, 0, 1, 0, 0, 0), 0x80000000); /* SBFIZ w, #31, #1 */
    /* Division by zero yields 0 without trapping. */
    CHECK(qv_udiv(5, 0), 0);
    CHECK(qv_sdiv(5, 0, 1), 0);
    /* The most negative value divided by -1 wraps to itself; in plain C this signed division is
       undefined. */
    CHECK(qv_sdiv(0x8000000000000000ULL, ~0ULL, 1), 0x8000000000000000ULL);
    CHECK(qv_sdiv(0x80000000, 0xFFFFFFFF, 0), 0x80000000);
    CHECK(qv_sdiv((qv_u64)0 - 7, 2, 1), (qv_u64)0 - 3);
    CHECK(qv_sdiv(7, (qv_u64)0 - 2, 0), 0xFFFFFFFD);
    CHECK(qv_udiv(QV_M32(0x100000007ULL), QV_M32(0x200000002ULL)), 3);
    /* The running value goes in and out without inversion, so starting from 0 the result is the
       bare remainder for one byte. */
    CHECK(qv_crc32(0, 0x61, 1, 0xEDB88320u), 0x3AB551CE);
    CHECK(qv_crc32(0, 0x61, 1, 0x82F63B78u), 0x93AD1061);
    /* (2^64 - 1) squared is 2^128 - 2^65 + 1, whose upper half is 2^64 - 2. */
    CHECK(qv_umulh(~0ULL, ~0ULL), 0xFFFFFFFFFFFFFFFEULL);
    CHECK(qv_umulh(0x100000000ULL, 0x100000000ULL), 1);
    CHECK(qv_umulh(0xDEADBEEFCAFEBABEULL, 0x123456789ABCDEF0ULL), 0x0FD5BDEEEB2A01D7ULL);
    CHECK(qv_smulh(~0ULL, ~0ULL), 0);
    /* The product -6 has an upper half of all sign bits. */
    CHECK(qv_smulh((qv_u64)0 - 2, 3), ~0ULL);
    CHECK(qv_smulh(0x8000000000000000ULL, 0x8000000000000000ULL), 0x4000000000000000ULL);
    CHECK(qv_fmov_imm(0x70, 1), D(1.0));
    CHECK(qv_fmov_imm(0xF0, 1), 0xBFF0000000000000ULL);
    CHECK(qv_fmov_imm(0xF0, 0), 0xBF800000);
    /* The 8-bit immediate has a sign, three exponent bits and four fraction bits; 31.0 is its
       largest magnitude and 0.125 its smallest. */
    CHECK(qv_fmov_imm(0x3F, 1), D(31.0));
    CHECK(qv_fmov_imm(0x40, 1), D(0.125));
}

static void scalar_floating_point(void)
{
    Cpu c;
    /* Indexed by rounding mode: nearest, up, down, toward zero. The nearest single to 1/3 lies
       above it, so the first two entries agree. */
    static const qv_u32 third[4] = {0x3EAAAAABu, 0x3EAAAAABu, 0x3EAAAAAAu, 0x3EAAAAAAu};
    unsigned m;
    reset(&c);
    for (m = 0; m < 4; m++) {
        set_mode(&c, m, 0, 0);
        CHECK(qv_fp_bin_bits(&c, QV_FP_DIV, S(1.0f), S(3.0f), 0), third[m]);
        /* one rounding, not two through double */
        CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, S(1.0f), S(0x1p-60f), 0), m == QV_FP_RP ? 0x3F800001u : 0x3F800000u);
        CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, D(1.0), D(0x1p-60), 1), m == QV_FP_RP ? 0x3FF0000000000001ULL : D(1.0));
        /* Spacing just below 1.0 is 2^-53, so 1 - 2^-60 falls between 1.0 and its lower neighbour,
           which the two downward modes select. */
        CHECK(qv_fp_bin_bits(&c, QV_FP_SUB, D(1.0), D(0x1p-60), 1),
              m == QV_FP_RM || m == QV_FP_RZ ? 0x3FEFFFFFFFFFFFFFULL : D(1.0));
        /* overflow: the largest finite value where the mode rounds toward it */
        CHECK(qv_fp_bin_bits(&c, QV_FP_MUL, D(DBL_MAX), D(2.0), 1),
              m == QV_FP_RN || m == QV_FP_RP ? 0x7FF0000000000000ULL : 0x7FEFFFFFFFFFFFFFULL);
        /* For a negative overflow the roles of up and down swap: rounding up now stops at
           -FLT_MAX. */
        CHECK(qv_fp_bin_bits(&c, QV_FP_MUL, S(-FLT_MAX), S(2.0f), 0),
              m == QV_FP_RN || m == QV_FP_RM ? 0xFF800000u : 0xFF7FFFFFu);
        CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, D(DBL_MAX), D(DBL_MAX), 1),
              m == QV_FP_RN || m == QV_FP_RP ? 0x7FF0000000000000ULL : 0x7FEFFFFFFFFFFFFFULL);
        /* exact zero sums are -0 only toward minus infinity */
        CHECK(qv_fp_bin_bits(&c, QV_FP_SUB, D(2.0), D(2.0), 1), m == QV_FP_RM ? 0x8000000000000000ULL : 0);
        /* sqrt(2) single: nearest is above the exact root */
        CHECK(qv_fp_un_bits(&c, QV_FP_SQRT, S(2.0f), 0), m == QV_FP_RP ? 0x3FB504F4u : 0x3FB504F3u);
        /* subnormal product rounded once in the mode */
        CHECK(qv_fp_bin_bits(&c, QV_FP_MUL, D(0x1p-1074), D(0.5), 1), m == QV_FP_RP ? 1 : 0);
        /* FNMUL rounds the product, then negates */
        CHECK(qv_fp_bin_bits(&c, QV_FP_NEGMUL, S(1.0f), S(1.0f / 3.0f), 0), 0x80000000u | 0x3EAAAAABu);
    }
    /* The loop ends in toward-zero mode, so nearest has to be restored for the checks below. */
    set_mode(&c, 0, 0, 0);
    /* single FMA: double fma would round to a tie first */
    CHECK(qv_fp_fma_bits(&c, 0x3F800800u, 0x3F800800u, 0x17800000u, 0, 0, 0), 0x3F801001u);
    /* The first flag negates the product and the second the addend: 1 - 6, then -6 - 1, then 6 -
       1. */
    CHECK(qv_fp_fma_bits(&c, D(2.0), D(3.0), D(1.0), 1, 0, 1), D(-5.0));  /* FMSUB: c - a*b */
    CHECK(qv_fp_fma_bits(&c, D(2.0), D(3.0), D(1.0), 1, 1, 1), D(-7.0));  /* FNMADD */
    CHECK(qv_fp_fma_bits(&c, D(2.0), D(3.0), D(1.0), 0, 1, 1), D(5.0));   /* FNMSUB */
    /* Infinity times zero gives the default NaN even though the addend is a quiet NaN with its own
       payload. */
    CHECK(qv_fp_fma_bits(&c, D(INFINITY), D(0.0), 0x7FF8000000000001ULL, 0, 0, 1), qv_fp_dnan64);
    /* The signalling operand wins over the quiet addend and comes back with its quiet bit set. */
    CHECK(qv_fp_fma_bits(&c, 0x7FF0000000000001ULL, D(1.0), 0x7FF8000000000002ULL, 0, 0, 1), 0x7FF8000000000001ULL);
    /* Negating the product flips the sign of the NaN operand too, hence the leading 0xFFF8. */
    CHECK(qv_fp_fma_bits(&c, 0x7FF0000000000001ULL, D(1.0), D(1.0), 1, 0, 1), 0xFFF8000000000001ULL);
    /* 64-bit integer to single rounds once */
    CHECK(qv_int_to_fp_bits(&c, (1ULL << 60) + (1ULL << 36) + 1, 1, 1, 0, -1), 0x5D800001u);
    set_mode(&c, QV_FP_RZ, 0, 0);
    CHECK(qv_int_to_fp_bits(&c, ~0ULL, 1, 1, 0, -1), 0x5F7FFFFFu);
    /* The same bits read as signed are -1, which is exact in every mode. */
    CHECK(qv_int_to_fp_bits(&c, ~0ULL, 1, 0, 1, -1), D(-1.0));
    set_mode(&c, QV_FP_RP, 0, 0);
    /* As a signed 32-bit value this is -2147483647; rounding up moves toward zero, to -2147483520. */
    CHECK(qv_int_to_fp_bits(&c, 0x80000001u, 0, 0, 0, -1), 0xCEFFFFFFu);
    /* The last argument is the number of fraction bits, so 1 becomes 1/16; the calls passing -1
       convert plain integers. */
    CHECK(qv_int_to_fp_bits(&c, 1, 0, 0, 1, 4), D(0.0625));
    set_mode(&c, 0, 0, 0);
    /* FNEG and FABS touch the sign bit only */
    CHECK(qv_fp_un_bits(&c, QV_FP_NEG, 0x7F800001u, 0), 0xFF800001u);
    CHECK(qv_fp_un_bits(&c, QV_FP_ABS, 0xFFF0000000000001ULL, 1), 0x7FF0000000000001ULL);
    /* FMAX/FMIN follow FPMax; FMAXNM/FMINNM let a quiet NaN lose */
    CHECK(qv_fp_bin_bits(&c, QV_FP_MAX, 0x7FC00001u, S(1.0f), 0), 0x7FC00001u);
    CHECK(qv_fp_bin_bits(&c, QV_FP_MAX, 0x7FC00001u, 0x7F800002u, 0), 0x7FC00002u);
    CHECK(qv_fp_bin_bits(&c, QV_FP_MAXNM, 0x7FC00001u, S(1.0f), 0), S(1.0f));
    /* A signalling NaN is not ignored, even by the NM forms. */
    CHECK(qv_fp_bin_bits(&c, QV_FP_MINNM, 0x7F800001u, S(1.0f), 0), 0x7FC00001u);
    /* Zeros of opposite sign are ordered, with -0 below +0, although they compare equal. */
    CHECK(qv_fp_bin_bits(&c, QV_FP_MAX, D(-0.0), D(0.0), 1), 0);
    CHECK(qv_fp_bin_bits(&c, QV_FP_MIN, D(0.0), D(-0.0), 1), 0x8000000000000000ULL);
    CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, 0x7FC00001u, 0x7F800002u, 0), 0x7FC00002u); /* signalling first */
    /* FZ: a subnormal input is a zero of its sign; DN: NaN results are the default NaN */
    set_mode(&c, 0, 1, 0);
    /* Flushing to +0 would give +0 here, so the expected -0 shows that the sign survives. */
    CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, 0x8000000000000001ULL, D(-0.0), 1), 0x8000000000000000ULL);
    CHECK(qv_fp_bin_bits(&c, QV_FP_MUL, D(0x1p-1000), D(0x1p-30), 1), 0);
    /* 1e-40 is a normal double but subnormal as a single, so the result is flushed. */
    CHECK(qv_fp_cvt_bits(&c, D(1e-40), 1), 0);
    set_mode(&c, 0, 0, 1);
    CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, 0x7FF0000000000005ULL, D(1.0), 1), qv_fp_dnan64);
    CHECK(qv_fp_bin_bits(&c, QV_FP_ADD, 0x7FC00005u, S(1.0f), 0), qv_fp_dnan32);
    set_mode(&c, 0, 0, 0);
    /* Narrowing keeps the top payload bits, so bit 29 becomes bit 0, and the quiet bit is set; the
       next check runs the other way. */
    CHECK(qv_fp_cvt_bits(&c, 0x7FF0000020000000ULL, 1), 0x7FC00001u);
    CHECK(qv_fp_cvt_bits(&c, 0xFF800001u, 0), 0xFFF8000020000000ULL);
    /* 1 + 2^-24 lies halfway between two singles and goes to the even one. */
    CHECK(qv_fp_cvt_bits(&c, D(1.0 + 0x1p-24), 1), S(1.0f));
    set_mode(&c, QV_FP_RP, 0, 0);
    CHECK(qv_fp_cvt_bits(&c, D(1.0 + 0x1p-40), 1), 0x3F800001u);
    set_mode(&c, 0, 0, 0);
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDN, D(2.5), 1), D(2.0));
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDA, D(2.5), 1), D(3.0));
    /* A result of zero keeps the sign of its input. */
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDN, D(-0.3), 1), D(-0.0));
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDP, S(-0.5f), 0), S(-0.0f));
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDM, S(1.5f), 0), S(1.0f));
    CHECK(qv_fp_un_bits(&c, QV_FP_RNDZ, D(-1.7), 1), D(-1.0));
    /* Rounding codes here are 0 nearest-even, 1 ties away, 2 up, 3 down and 4 toward zero, which
       differ from the FPCR numbering. NaN becomes 0 and out-of-range values saturate. */
    CHECK(qv_fp_to_int(NAN, 0, 1, 0), 0);
    CHECK(qv_fp_to_int(1e30, 0, 0, 0), 0x7FFFFFFF);
    CHECK(qv_fp_to_int(-1.5, 4, 1, 0), (qv_u64)0 - 1);
    CHECK(qv_fp_to_int(-2.5, 4, 0, 0), 0xFFFFFFFE);
    CHECK(qv_fp_to_int(-1.0, 0, 1, 1), 0);
    CHECK(qv_fp_to_int(1e30, 0, 1, 1), ~0ULL);
    CHECK(qv_fp_to_int(-1e30, 0, 1, 0), 0x8000000000000000ULL);
    CHECK(qv_fp_to_int(2.5, 0, 1, 0), 2);
    CHECK(qv_fp_to_int(2.5, 1, 1, 0), 3);
    CHECK(qv_fp_to_int(2.1, 2, 1, 0), 3);
    CHECK(qv_fp_to_int(-2.1, 3, 1, 0), (qv_u64)0 - 3);
    /* An unordered comparison sets C and V; less sets N, equal sets Z and C, greater sets C. */
    qv_fp_flags_bits(&c, D(1.0), D(NAN), 1);
    CHECK(c.nzcv, 0x3);
    qv_fp_flags_bits(&c, S(1.0f), S(2.0f), 0);
    CHECK(c.nzcv, 0x8);
    qv_fp_flags_bits(&c, D(-0.0), 0, 1);
    CHECK(c.nzcv, 0x6);
    qv_fp_flags_bits(&c, D(3.0), D(2.0), 1);
    CHECK(c.nzcv, 0x2);
}

static qv_u64 lane32(const Cpu *c, unsigned r, unsigned i) { return (c->v[r][i / 2] >> (32 * (i % 2))) & 0xFFFFFFFFu; }
/* Arguments go to lanes 0, 1, 2, 3 in order; the letter c is taken by the CPU. */
static void set32(Cpu *c, unsigned r, qv_u32 a, qv_u32 b, qv_u32 d, qv_u32 e)
{
    c->v[r][0] = a | ((qv_u64)b << 32);
    c->v[r][1] = d | ((qv_u64)e << 32);
}

/* Registers loaded in one step are reused in later ones, so moving or editing a step can change
   what others expect. Operation numbers match those in the name tables. */
static void advanced_simd(void)
{
    Cpu c;
    unsigned i;
    reset(&c);
    set32(&c, 1, S(1.0f), 0x7FC00001u, 0x7F800001u, S(INFINITY));
    set32(&c, 2, S(2.0f), S(1.0f), S(1.0f), S(-INFINITY));
    /* Planted so that the 64-bit form below has something to clear in the upper half. */
    c.v[0][1] = 0x1234;
    qv_v_three(&c, 0, 1, 2, 64, 4, 0, 0); /* FADD .2s */
    CHECK(lane32(&c, 0, 0), S(3.0f));
    CHECK(lane32(&c, 0, 1), 0x7FC00001u);
    CHECK(c.v[0][1], 0);
    qv_v_three(&c, 0, 1, 2, 64, 4, 1, 0);
    CHECK(lane32(&c, 0, 2), 0x7FC00001u);
    CHECK(lane32(&c, 0, 3), 0x7FC00000u); /* inf + -inf */
    qv_v_three(&c, 0, 1, 2, 68, 4, 1, 0); /* FMAX */
    CHECK(lane32(&c, 0, 1), 0x7FC00001u);
    qv_v_three(&c, 0, 1, 2, 70, 4, 1, 0); /* FMAXNM */
    CHECK(lane32(&c, 0, 1), S(1.0f));
    CHECK(lane32(&c, 0, 2), 0x7FC00001u);
    qv_v_three(&c, 0, 1, 2, 64, 4, 0, 1); /* scalar: only the element survives */
    CHECK(c.v[0][0], S(3.0f));
    set32(&c, 3, S(INFINITY), 0, 0, 0);
    set32(&c, 4, S(-0.0f), 0, 0, 0);
    /* FMULX gives 2.0 with the combined sign where an ordinary multiply would give a NaN. */
    qv_v_three(&c, 0, 3, 4, 75, 4, 0, 1); /* FMULX inf * -0 */
    CHECK(c.v[0][0], S(-2.0f));
    set32(&c, 4, 0, 0, 0, 0);
    /* The step computes 2 - a*b and takes infinity times zero as zero, leaving 2.0. */
    qv_v_three(&c, 0, 3, 4, 81, 4, 0, 1); /* FRECPS inf, 0 */
    CHECK(c.v[0][0], S(2.0f));
    /* lanes honour the rounding mode */
    set32(&c, 5, S(1.0f), S(1.0f), 0, 0);
    set32(&c, 6, S(0x1p-60f), S(-0x1p-60f), 0, 0);
    set_mode(&c, QV_FP_RP, 0, 0);
    qv_v_three(&c, 0, 5, 6, 64, 4, 0, 0);
    CHECK(lane32(&c, 0, 0), 0x3F800001u);
    CHECK(lane32(&c, 0, 1), S(1.0f));
    set_mode(&c, QV_FP_RZ, 0, 0);
    qv_v_three(&c, 0, 5, 6, 64, 4, 0, 0);
    CHECK(lane32(&c, 0, 1), 0x3F7FFFFFu);
    set_mode(&c, 0, 0, 0);
    /* estimates */
    set32(&c, 7, 0, S(1.0f), S(-4.0f), 1);
    qv_v_two(&c, 0, 7, 93, 4, 1, 0);
    CHECK(lane32(&c, 0, 0), 0x7F800000u);
    /* An estimate is deliberately coarse: for 1.0 it is 511/512, not 1.0. */
    CHECK(lane32(&c, 0, 1), 0x3F7F8000u);
    CHECK(lane32(&c, 0, 3), 0x7F800000u);
    qv_v_two(&c, 0, 7, 94, 4, 1, 0);
    CHECK(lane32(&c, 0, 2), 0x7FC00000u);
    CHECK(lane32(&c, 0, 1), 0x3F7F8000u);
    set_mode(&c, QV_FP_RZ, 0, 0);
    qv_v_two(&c, 0, 7, 93, 4, 1, 0);
    CHECK(lane32(&c, 0, 3), 0x7F7FFFFFu); /* a tiny input overflows to the largest finite toward zero */
    set_mode(&c, 0, 0, 0);
    /* conversions */
    set32(&c, 8, 0x7FC00000u, S(3e9f), S(-2.5f), S(-3e9f));
    qv_v_two(&c, 0, 8, 77, 4, 1, 0); /* FCVTZS */
    CHECK(lane32(&c, 0, 0), 0);
    CHECK(lane32(&c, 0, 1), 0x7FFFFFFFu);
    CHECK(lane32(&c, 0, 2), 0xFFFFFFFEu);
    CHECK(lane32(&c, 0, 3), 0x80000000u);
    qv_v_two(&c, 0, 8, 74, 4, 1, 0); /* FCVTNS: -2.5 to even */
    CHECK(lane32(&c, 0, 2), 0xFFFFFFFEu);
    qv_v_two(&c, 0, 8, 78, 4, 1, 0); /* FCVTAS: away */
    CHECK(lane32(&c, 0, 2), 0xFFFFFFFDu);
    set_mode(&c, QV_FP_RP, 0, 0);
    qv_v_two(&c, 0, 8, 73, 4, 1, 0); /* FRINTI follows FPCR */
    CHECK(lane32(&c, 0, 2), S(-2.0f));
    set_mode(&c, 0, 0, 0);
    qv_v_two(&c, 0, 8, 73, 4, 1, 0);
    CHECK(lane32(&c, 0, 2), S(-2.0f));
    c.v[9][0] = D(1.0 + 0x1p-30);
    c.v[9][1] = 0x7FF0000000000001ULL;
    c.v[10][0] = 0x1111111122222222ULL;
    /* The element size names the destination lane for both narrowing and widening, and the q flag
       selects the upper half. */
    qv_v_two(&c, 10, 9, 91, 4, 1, 0); /* FCVTN2 keeps the low half */
    CHECK(c.v[10][0], 0x1111111122222222ULL);
    CHECK(c.v[10][1], ((qv_u64)0x7FC00000u << 32) | S(1.0f));
    qv_v_two(&c, 11, 10, 92, 8, 1, 0); /* FCVTL2 */
    CHECK(c.v[11][0], D(1.0));
    CHECK(c.v[11][1], 0x7FF8000000000000ULL);
    /* integer lanes */
    set32(&c, 12, 0x80000000u, 5, 0xFFFFFFFFu, 0x40000000u);
    /* The shift count is the signed low byte of each lane: 0x80 is -128, a right shift, and 1
       shifts left. */
    set32(&c, 13, 0x80, 0x80, 0x80, 0x01);
    qv_v_three(&c, 0, 12, 13, 25, 4, 1, 0); /* SSHL by -128: right by 63 */
    CHECK(lane32(&c, 0, 0), 0xFFFFFFFFu);
    CHECK(lane32(&c, 0, 1), 0);
    CHECK(lane32(&c, 0, 2), 0xFFFFFFFFu);
    CHECK(lane32(&c, 0, 3), 0x80000000u);
    qv_v_three(&c, 0, 12, 13, 26, 4, 1, 0); /* USHL */
    CHECK(lane32(&c, 0, 0), 0);
    qv_v_three(&c, 0, 12, 13, 14, 4, 1, 0); /* CMGT signed */
    CHECK(lane32(&c, 0, 0), 0);
    CHECK(lane32(&c, 0, 3), 0xFFFFFFFFu);
    /* Pairs come from the first source and then the second, so lane 3 is 0x80 + 1. */
    qv_v_three(&c, 0, 12, 13, 27, 4, 1, 0); /* ADDP */
    CHECK(lane32(&c, 0, 0), 0x80000005u);
    CHECK(lane32(&c, 0, 3), 0x81);
    qv_v_two(&c, 0, 12, 7, 4, 1, 0); /* CLS */
    CHECK(lane32(&c, 0, 0), 0);
    CHECK(lane32(&c, 0, 1), 28);
    CHECK(lane32(&c, 0, 2), 31);
    qv_v_two(&c, 0, 12, 8, 4, 1, 0); /* ABS keeps the most negative value */
    CHECK(lane32(&c, 0, 0), 0x80000000u);
    CHECK(lane32(&c, 0, 2), 1);
    c.v[14][0] = 0x0102030405060708ULL;
    c.v[14][1] = 0x1112131415161718ULL;
    qv_v_two(&c, 0, 14, 3, 1, 0, 0); /* CNT */
    CHECK(c.v[0][0], 0x0101020102020301ULL);
    qv_v_two(&c, 0, 14, 0, 1, 1, 0); /* REV16 */
    CHECK(c.v[0][0], 0x0201040306050807ULL);
    qv_v_shift(&c, 0, 12, 0, 4, 31, 1, 0); /* SSHR #31 */
    CHECK(lane32(&c, 0, 0), 0xFFFFFFFFu);
    CHECK(lane32(&c, 0, 3), 0);
    qv_v_shift(&c, 0, 14, 7, 1, 4, 0, 0); /* SHRN .8b, #4 */
    /* Each 16-bit source lane is shifted and cut to its low byte: 0x0708 >> 4 is 0x70. */
    CHECK(c.v[0][0], 0x1131517110305070ULL);
    qv_v_shift(&c, 0, 14, 8, 8, 1, 0, 0); /* SSHLL .2d, #1 */
    CHECK(c.v[0][0], 0x0A0C0E10ULL);
    CHECK(c.v[0][1], 0x02040608ULL);
    qv_v_shift(&c, 0, 14, 8, 4, 1, 0, 0); /* SSHLL .4s, #1 */
    CHECK(c.v[0][0], 0x00000A0C00000E10ULL);
    qv_v_across(&c, 0, 14, 0, 1, 1); /* ADDV */
    /* Bytes 1 to 8 sum to 0x24 and 0x11 to 0x18 sum to 0xA4. */
    CHECK(c.v[0][0], (0x24 + 0xA4) & 0xFF);
    qv_v_across(&c, 0, 14, 6, 1, 1); /* UADDLV */
    CHECK(c.v[0][0], 0x24 + 0xA4);
    qv_v_perm(&c, 0, 14, 12, 4, 1, 1); /* ZIP1 .16b */
    CHECK(c.v[0][0] & 0xFFFF, 0x0008);
    /* table lookups */
    for (i = 0; i < 4; i++) { c.v[16 + i][0] = 0x0706050403020100ULL + 0x1010101010101010ULL * i; c.v[16 + i][1] = c.v[16 + i][0] + 0x0808080808080808ULL; }
    c.v[20][0] = 0x00000000003F4000ULL; /* bytes 0, 0x40, 0x3F, 0 ... */
    c.v[20][1] = 0;
    c.v[21][0] = 0xAAAAAAAAAAAAAAAAULL;
    c.v[21][1] = 0xBBBBBBBBBBBBBBBBULL;
    qv_v_tbl(&c, 21, 16, 20, 4, 1, 0);
    CHECK(c.v[21][0], 0x00000000003FAA00ULL); /* 0x40 is past the table: TBX keeps 0xAA */
    CHECK(c.v[21][1], 0);
    /* TBL writes zero for the index past the table, where TBX kept the old byte. */
    qv_v_tbl(&c, 22, 16, 20, 4, 0, 1);
    CHECK(c.v[22][0], 0x00000000003F0000ULL);
    /* structure loads */
    for (i = 0; i < 64; i++) memory[256 + i] = (qv_u8)i;
    c.x[1] = 256;
    /* The register list wraps from 31 to 0, and v1 receives the last 16 bytes. */
    qv_v_mem(&c, 30, 1, 4, 1, 1, 1, 1, 0, 0, 1, 64); /* LD1 {v30, v31, v0, v1}.16b, [x1], #64 */
    CHECK(c.x[1], 320);
    CHECK(c.v[30][0], 0x0706050403020100ULL);
    CHECK(c.v[1][1], 0x3F3E3D3C3B3A3938ULL);
    c.x[1] = 256;
    qv_v_mem(&c, 2, 1, 2, 2, 1, 0, 1, 0, 0, 0, 0); /* LD2 {v2, v3}.8b de-interleaves */
    CHECK(c.v[2][0], 0x0E0C0A0806040200ULL);
    CHECK(c.v[3][0], 0x0F0D0B0907050301ULL);
    CHECK(c.v[3][1], 0);
    qv_v_mem(&c, 4, 1, 1, 1, 4, 1, 1, 2, 0, 0, 0); /* LD1R {v4.4s} */
    CHECK(c.v[4][0], 0x0302010003020100ULL);
    CHECK(c.v[4][1], 0x0302010003020100ULL);
    c.v[5][0] = 0x1122334455667788ULL;
    c.v[5][1] = 0x99;
    /* x1 is both base and increment, so writeback gives 256 + 256. */
    qv_v_mem(&c, 5, 1, 1, 1, 2, 1, 0, 1, 1, 2, 1); /* ST1 {v5.h}[1], [x1], x1 */
    CHECK(memory[256] | (memory[257] << 8), 0x5566);
    CHECK(c.x[1], 512);
    /* element forms */
    set32(&c, 24, S(2.0f), S(3.0f), 0, 0);
    set32(&c, 25, 0, S(10.0f), 0, 0);
    /* Lane 1 of the second source, 10.0, multiplies every lane of the first. */
    qv_v_elem(&c, 26, 24, 25, 1, 64, 4, 0, 0);
    CHECK(lane32(&c, 26, 0), S(20.0f));
    CHECK(lane32(&c, 26, 1), S(30.0f));
    set32(&c, 24, 0xFFFFFFFFu, 2, 0, 0);
    set32(&c, 25, 3, 0, 0, 0);
    /* The size argument here is that of the source lanes, whereas qv_v_long below takes the size
       of the result lanes. */
    qv_v_elem(&c, 26, 24, 25, 0, 3, 4, 0, 0); /* SMULL .2d by element */
    CHECK(c.v[26][0], (qv_u64)0 - 3);
    CHECK(c.v[26][1], 6);
    qv_v_long(&c, 27, 24, 25, 7, 0, 8, 0); /* UMULL */
    CHECK(c.v[27][0], 0x2FFFFFFFDULL);
    qv_v_imm(&c, 28, 0x00FF00FF00FF00FFULL, 0, 0);
    CHECK(c.v[28][0], 0x00FF00FF00FF00FFULL);
    CHECK(c.v[28][1], 0);
    /* Takes eight bytes starting at byte 3: five from the first source, then three from the bottom
       of the second. */
    qv_v_ext(&c, 29, 14, 14, 3, 0);
    CHECK(c.v[29][0], 0x0607080102030405ULL);
    /* Only the low byte, 0xFF, is copied into the lanes. */
    c.x[3] = 0x1FF;
    qv_v_dup_gen(&c, 29, 3, 1, 1);
    CHECK(c.v[29][1], ~0ULL);
    qv_v_to_gp(&c, 3, 14, 1, 7, 1, 0);
    CHECK(c.x[3], 1);
    /* Halfword 1 is 0x00FF with its sign bit clear, so sign extension leaves 0xFF. */
    qv_v_to_gp(&c, 3, 28, 2, 1, 1, 1);
    CHECK(c.x[3], 0xFF);
}

/* Each group builds its own Cpu, and a nonzero exit status tells the caller that a check failed. */
int main(void)
{
    registers_and_system();
    flags_and_conditions();
    integer_routines();
    scalar_floating_point();
    advanced_simd();
    if (failures) {
        printf("%d of %d checks failed\n", failures, checks);
        return 1;
    }
    printf("ok %d checks\n", checks);
    return 0;
}
