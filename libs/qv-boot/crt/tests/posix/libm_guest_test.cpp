// The math rows against musl: one table program over NaNs (quiet,
// signalling, negative), signed zeros and infinities, subnormals, extreme
// exponents, halfway cases, trigonometric arguments far from zero and random
// bits, built as guest code (no builtins, so every call is an import the
// handlers serve) and natively with musl-gcc; both print the same bits.
// fmaxf, fminf and fdimf follow the host's own rules, and NaN results carry
// the bits AArch64 gives them (a new NaN is positive, rounding quiets a
// signalling NaN), both of which the native side computes in C. With
// QV_MUSL_ARM64 naming a folder holding musl-dev:arm64's files (usr/...), the
// same table is also built against AArch64 musl, run under qemu-aarch64 and
// compared with the guest directly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tests/support/guest/crt_guest.h"

namespace qv::boot {
namespace {

// The F1, D1, F2 and D2 lists serve twice: DECLARE_ macros turn names into prototypes here, and
// the RUN_ macros in kLibmCases turn the same names into loops, so a name added to F1 is both
// declared and run. The F2 functions are declared by hand because FMAXF, FMINF and FDIMF aren't
// library names: kGuestRules makes them macros for fmaxf, fminf and fdimf, while kNativeRules
// defines them as static functions, which an earlier extern prototype would contradict.
constexpr std::string_view kLibmDeclarations = R"(
typedef unsigned int u32;
typedef unsigned long u64;
#define F1(X) X(cosf) X(sinf) X(tanf) X(acosf) X(asinf) X(atanf) X(sqrtf) X(fabsf) X(floorf) X(ceilf) X(truncf) \
  X(roundf) X(rintf) X(expf) X(logf) X(log2f) X(log10f) X(cbrtf) X(exp2f) X(sinhf) X(coshf) X(tanhf) X(asinhf) \
  X(acoshf) X(atanhf) X(expm1f) X(log1pf) X(logbf) X(erff) X(erfcf) X(tgammaf) X(lgammaf) X(j0f) X(j1f) X(y0f) X(y1f)
#define F2(X) X(powf) X(atan2f) X(fmodf) X(copysignf) X(hypotf) X(remainderf) X(nextafterf) X(FMAXF) X(FMINF) X(FDIMF)
#define D1(X) X(cos) X(sin) X(tan) X(acos) X(asin) X(atan) X(sqrt) X(fabs) X(floor) X(ceil) X(trunc) X(round) \
  X(exp) X(exp2) X(log) X(log2) X(log10)
#define D2(X) X(pow) X(fmod) X(atan2)
#define DECLARE_F1(f) float f(float);
#define DECLARE_F2(f) float f(float, float);
#define DECLARE_D1(f) double f(double);
#define DECLARE_D2(f) double f(double, double);
F1(DECLARE_F1)
D1(DECLARE_D1)
D2(DECLARE_D2)
float powf(float, float); float atan2f(float, float); float fmodf(float, float); float copysignf(float, float);
float hypotf(float, float); float remainderf(float, float); float nextafterf(float, float);
float fmaxf(float, float); float fminf(float, float); float fdimf(float, float);
float fmaf(float, float, float);
float jnf(int, float); float ynf(int, float);
float ldexpf(float, int); float scalbnf(float, int);
int ilogbf(float); float frexpf(float, int *); float modff(float, float *); float remquof(float, float, int *);
float nanf(const char *);
void host_record_hex(u64 value);
)";

constexpr std::string_view kLibmCases = R"(
static float f_of(u32 b) { union { u32 u; float f; } x = {b}; return x.f; }
static u32 bits_f(float f) { union { float f; u32 u; } x = {f}; return x.u; }
static double d_of(u64 b) { union { u64 u; double d; } x = {b}; return x.d; }
static u64 bits_d(double d) { union { double d; u64 u; } x = {d}; return x.u; }

static u32 floats[64] = {
  0x00000000, 0x80000000, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00001, 0x7fa00000, 0x00000001,
  0x807fffff, 0x00800000, 0x7f7fffff, 0xff7fffff, 0x3f800000, 0xbf800000, 0x3f000000, 0xbf000000,
  0x3fc00000, 0xbfc00000, 0x40200000, 0xc0200000, 0x3effffff, 0x4b000001, 0x4b7fffff, 0x40490fdb,
  0x3fc90fdb, 0xc0490fdb, 0x49742400, 0x4e6e6b28, 0x5f000000, 0x7149f2ca, 0x358637bd, 0x42b17218,
  0x42b17217, 0xc2cff1b5, 0xc2aeac50, 0x3f7fffff, 0x3f800001, 0x40000000, 0xc1200000, 0x41200000,
  0x42c80000, 0x00400000, 0x3e800000, 0x3f317218, 0xbf317218, 0x4cbebc20, 0x34000000, 0xc0000000};
static u64 doubles[48] = {
  0x0000000000000000ul, 0x8000000000000000ul, 0x7ff0000000000000ul, 0xfff0000000000000ul,
  0x7ff8000000000000ul, 0xfff8000000000001ul, 0x7ff4000000000000ul, 0x0000000000000001ul,
  0x800fffffffffffff, 0x0010000000000000ul, 0x7fefffffffffffff, 0xffefffffffffffff,
  0x3ff0000000000000ul, 0xbff0000000000000ul, 0x3fe0000000000000ul, 0xbfe0000000000000ul,
  0x3ff8000000000000ul, 0xc004000000000000ul, 0x4004000000000000ul, 0x3fdfffffffffffff,
  0x4330000000000001ul, 0x400921fb54442d18ul, 0x3ff921fb54442d18ul, 0x412e848000000000ul,
  0x43e0000000000000ul, 0x4197d78400000000ul, 0x7e37e43c8800759cul, 0x3eb0c6f7a0b5ed8dul,
  0x40862e42fefa39efu, 0x40862e42fefa39f0ul, 0xc0874910d52d3051ul, 0x3fefffffffffffff};
static const int counts[2] = {48, 32};

static u64 lcg = 0x853c49e6748fea9bul;
static u64 next(void) { lcg = lcg * 6364136223846793005ul + 1442695040888963407ul; return lcg; }

static void run_cases(void) {
  /* Random bits fill the rest of each table. */
  for (int i = counts[0]; i < 64; ++i) floats[i] = (u32)(next() >> 32);
  for (int i = counts[1]; i < 48; ++i) doubles[i] = next();
#define RUN_F1(f) for (int i = 0; i < 64; ++i) { float x = f_of(floats[i]); host_record_hex(bits_f(GF(f, f(x), x, x, x))); }
#define RUN_D1(f) for (int i = 0; i < 48; ++i) { double x = d_of(doubles[i]); host_record_hex(bits_d(GD(f, f(x), x, x))); }
#define RUN_F2(f) for (int i = 0; i < 64; i += 3) for (int j = 0; j < 64; j += 3) { \
    float x = f_of(floats[i]), y = f_of(floats[j]); host_record_hex(bits_f(GF(f, f(x, y), x, y, y))); }
#define RUN_D2(f) for (int i = 0; i < 48; i += 3) for (int j = 0; j < 48; j += 3) { \
    double x = d_of(doubles[i]), y = d_of(doubles[j]); host_record_hex(bits_d(GD(f, f(x, y), x, y))); }
  F1(RUN_F1)
  D1(RUN_D1)
  F2(RUN_F2)
  D2(RUN_D2)
  for (int i = 0; i < 64; i += 5) for (int j = 0; j < 64; j += 7) for (int k = 0; k < 64; k += 9) {
    float x = f_of(floats[i]), y = f_of(floats[j]), z = f_of(floats[k]);
    host_record_hex(bits_f(GF(fmaf, fmaf(x, y, z), x, y, z)));
  }
  static const int orders[] = {0, 1, 2, 5, -1, -3, 40};
  static const int exponents[] = {0, 1, -1, 200, -200, 127, -149, 0x7fffffff, -0x7fffffff - 1};
  for (int i = 0; i < 64; ++i) {
    float x = f_of(floats[i]);
    for (int n = 0; n < 7; ++n) {
      host_record_hex(bits_f(GF(jnf, jnf(orders[n], x), x, x, x)));
      host_record_hex(bits_f(GF(ynf, ynf(orders[n], x), x, x, x)));
    }
    for (int n = 0; n < 9; ++n) {
      host_record_hex(bits_f(GF(ldexpf, ldexpf(x, exponents[n]), x, x, x)));
      host_record_hex(bits_f(GF(scalbnf, scalbnf(x, exponents[n]), x, x, x)));
    }
    host_record_hex((u32)ilogbf(x));
    int e = 0x55555555;
    float fraction = frexpf(x, &e);
    host_record_hex(bits_f(GF(frexpf, fraction, x, x, x)));
    host_record_hex((u32)e);
    float whole = 0;
    float part = modff(x, &whole);
    host_record_hex(bits_f(GF(modff, part, x, x, x)));
    host_record_hex(bits_f(GF(modff, whole, x, x, x)));
    for (int j = 0; j < 64; j += 4) {
      int q = 0x55555555;
      float y = f_of(floats[j]);
      float rem = remquof(x, y, &q);
      host_record_hex(bits_f(GF(remquof, rem, x, y, y)));
      host_record_hex((u32)q);
    }
  }
  host_record_hex(bits_f(nanf("")));
  host_record_hex(bits_f(nanf("0x123")));
}
)";

// Guest results are recorded as they come, since they are what is being tested. The order matters
// to arm64_lines, which takes the text before "#define FMAXF": GF and GD must stay above that
// line, and the other two names below it.
constexpr std::string_view kGuestRules = R"(
#define GF(name, result, x, y, z) (result)
#define GD(name, result, x, y) (result)
#define FMAXF fmaxf
#define FMINF fminf
#define FDIMF fdimf
)";

// x86-64 makes new NaNs negative, so gf leaves numbers alone, keeps a NaN whose bits equal an
// argument's, and flips the sign of any other NaN with an empty payload: sqrtf(-1) gives
// 0xffc00000, recorded as 0x7fc00000. Flipping, not clearing, also suits a new NaN the function
// negated, which must end up negative. For the names in rounding, 0x7fa00000 becomes 0x7fe00000.
// Argument order counts in FMAXF and FMINF: for equal values, such as +0 and -0, the first returns
// x and the second y. FDIMF gives 0 for two equal infinities, where x - y would be NaN.
constexpr std::string_view kNativeRules = R"(
int strcmp(const char *, const char *);
static int rounding(const char *name) {
  static const char *const names[] = {"floorf", "ceilf", "truncf", "roundf", "rintf", "floor", "ceil", "trunc", "round"};
  for (int i = 0; i < 9; ++i) if (!strcmp(name, names[i])) return 1;
  return 0;
}
/* NaNs as AArch64 makes them: a new default NaN is positive, frint quiets. */
static u32 bf(float f) { union { float f; u32 u; } x = {f}; return x.u; }
static u64 bd(double d) { union { double d; u64 u; } x = {d}; return x.u; }
static float fb(u32 b) { union { u32 u; float f; } x = {b}; return x.f; }
static double db(u64 b) { union { u64 u; double d; } x = {b}; return x.d; }
static float gf(int round, float r, float x, float y, float z) {
  u32 b = bf(r);
  if ((b & 0x7fffffff) <= 0x7f800000) return r;
  if (round) return fb(b | 0x400000);
  if (b == bf(x) || b == bf(y) || b == bf(z)) return r;
  return (b & 0x7fbfffff) == 0x7f800000 ? fb(b ^ 0x80000000) : r;
}
static double gd(int round, double r, double x, double y) {
  u64 b = bd(r);
  if ((b & 0x7ffffffffffffffful) <= 0x7ff0000000000000ul) return r;
  if (round) return db(b | 0x8000000000000ul);
  if (b == bd(x) || b == bd(y)) return r;
  return (b & 0x7ff7fffffffffffful) == 0x7ff0000000000000ul ? db(b ^ 0x8000000000000000ul) : r;
}
#define GF(name, result, x, y, z) gf(rounding(#name), result, x, y, z)
#define GD(name, result, x, y) gd(rounding(#name), result, x, y)
static int is_nan(float x) { return x != x; }
static float FMAXF(float x, float y) { return is_nan(x) || x < y ? y : x; }
static float FMINF(float x, float y) { return is_nan(y) || y > x ? x : y; }
static float FDIMF(float x, float y) { return x <= y ? 0.0f : x - y; }
)";

// Only the entry point is added here; host_record_hex stays undefined in the guest's text, whereas
// kLibmNativeMain supplies a body for it.
constexpr std::string_view kLibmGuestEntry = R"(
__attribute__((section(".text.qv_entry"))) void nnMain(void) { run_cases(); }
)";

// Lines are compared as text, so this format has to match the guest log: lower-case hex with no
// prefix or leading zeros, 0 for a zero. The cases cast int results to u32 first, so -1 prints as
// ffffffff and not as sixteen digits.
constexpr std::string_view kLibmNativeMain = R"(
int printf(const char *, ...);
void host_record_hex(u64 value) { printf("%lx\n", value); }
int main(void) { run_cases(); return 0; }
)";

Result<std::vector<std::string>> libm_native_lines(const std::filesystem::path& dir) {
  const auto c_file = dir / "math.c";
  // The order of the parts is fixed: the rules use u32 and u64 from the declarations, the cases
  // use GF, GD and FMAXF from the rules, and main calls run_cases. The rules carry their own bf
  // and fb because bits_f and f_of come only with the cases.
  QV_TRY(write_file_atomic(c_file, fmt::format("{}{}{}{}", kLibmDeclarations, kNativeRules, kLibmCases, kLibmNativeMain)));
  const auto program = dir / "math";
  // Without -fno-builtin the compiler could fold or inline calls such as sqrtf and floorf, and the
  // table would then show its results instead of musl's.
  QV_TRY(testing::detail::run_tool(
      {"musl-gcc", "-O2", "-fno-builtin", "-w", c_file.string(), "-o", program.string(), "-lm"}));
  return testing::split_lines(QV_TRY(testing::detail::run_tool({program.string()})));
}

// The table against AArch64 musl itself: a static program run under qemu-aarch64.
Result<std::vector<std::string>> arm64_lines(const std::filesystem::path& dir, const std::filesystem::path& root) {
  const auto c_file = dir / "math-arm64.c";
  // AArch64 produces the expected NaN bits itself, so the correcting GF and GD are undefined and
  // replaced by the guest's plain ones. The C versions of FMAXF, FMINF and FDIMF stay: the guest
  // text is cut before its "#define FMAXF", which would otherwise send those rows to musl's own
  // fmaxf, fminf and fdimf.
  QV_TRY(write_file_atomic(c_file, fmt::format("{}{}\n#undef GF\n#undef GD\n{}{}{}", kLibmDeclarations, kNativeRules,
                                               kGuestRules.substr(0, kGuestRules.find("#define FMAXF")), kLibmCases,
                                               kLibmNativeMain)));
  const auto lib = root / "usr/lib/aarch64-linux-musl";
  const std::string gcc = "aarch64-linux-gnu-gcc";
  // -nostdinc and -nostdlib below also shut out the compiler's own headers and libgcc, so their
  // paths are asked for here and passed by hand.
  const std::string gcc_include = QV_TRY(testing::detail::run_tool({gcc, "-print-file-name=include"}));
  const std::string libgcc = QV_TRY(testing::detail::run_tool({gcc, "-print-libgcc-file-name"}));
  // The tool's output ends in a newline that would become part of the path. "a/b\n" has its last
  // other character at index 2, so three characters are kept; for output of newlines alone, npos +
  // 1 wraps to 0 and the result is empty.
  const auto trimmed = [](std::string t) { return t.substr(0, t.find_last_not_of('\n') + 1); };
  const auto program = dir / "math-arm64";
  // With -nostdlib the start files are listed by hand, crt1.o and crti.o first and crtn.o last.
  // Archives are searched from left to right, so libc.a follows the program that calls it, and
  // libgcc follows libc.a, whose code may need its helpers. Linking statically lets qemu run the
  // program without an AArch64 loader.
  QV_TRY(testing::detail::run_tool({gcc, "-O2", "-fno-builtin", "-w", "-static", "-nostdlib", "-nostdinc", "-isystem",
                                    (root / "usr/include/aarch64-linux-musl").string(), "-isystem", trimmed(gcc_include),
                                    (lib / "crt1.o").string(), (lib / "crti.o").string(), c_file.string(),
                                    (lib / "libc.a").string(), trimmed(libgcc), (lib / "crtn.o").string(), "-o",
                                    program.string()}));
  return testing::split_lines(QV_TRY(testing::detail::run_tool({"qemu-aarch64", program.string()})));
}

void expect_same_lines(const std::vector<std::string>& guest, const std::vector<std::string>& oracle, const char* what) {
  // Stops before the loop, which indexes both lists by the guest's size. The assertion leaves only
  // this helper; the calling test carries on.
  ASSERT_EQ(guest.size(), oracle.size()) << what;
  // Counts each mismatch but prints the first ten, so 25 differing lines give ten messages and
  // then a final failure showing 25.
  size_t differing = 0;
  for (size_t i = 0; i < guest.size(); ++i)
    if (guest[i] != oracle[i] && ++differing <= 10)
      ADD_FAILURE() << what << " line " << i << ": guest " << guest[i] << ", musl " << oracle[i];
  EXPECT_EQ(differing, 0u) << what;
}

TEST(LibmAgainstMusl, TableProgramGivesTheSameBits) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  if (!platform::find_program("musl-gcc")) GTEST_SKIP() << "musl-gcc missing (scripts/deps.sh installs musl-tools)";
#if !QV_HAVE_MUSL_MATH
  // Returns from the test at this point; the code after it is still compiled but doesn't run.
  GTEST_SKIP() << "this build has no musl math objects";
#endif
  // The process id keeps test processes running at the same time from overwriting each other's
  // math.c and program.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("libm-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto native = libm_native_lines(dir);
  // Removed before the assertion so that a failed build leaves nothing behind; the lines, or the
  // error, are already held in native.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(native) << native.error().text();
  auto run = testing::run_crt_guest("libm-table", fmt::format("{}{}{}{}", kLibmDeclarations, kGuestRules, kLibmCases, kLibmGuestEntry),
                                    {.cflags = {"-fno-builtin"}});
  ASSERT_TRUE(run) << run.error().text();
  // Checked ahead of the comparison, so that a guest run that stopped is reported as such and not
  // as a mismatch in line counts.
  ASSERT_EQ(run->stop, "");
  expect_same_lines(run->report.host_log, *native, "x86-64 musl");
  // Unset or empty, the variable leaves this comparison out and the test can still pass. Once it
  // is set, a missing cross compiler or qemu-aarch64 is a failure, not a skip.
  if (const char* arm64 = std::getenv("QV_MUSL_ARM64"); arm64 && *arm64) {
    // The folder was deleted after the native run, so it has to be made again. The guest isn't run
    // a second time; its one log is compared with both.
    std::filesystem::create_directories(dir);
    auto lines = arm64_lines(dir, arm64);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(lines) << lines.error().text();
    expect_same_lines(run->report.host_log, *lines, "AArch64 musl");
  }
}

}  // namespace
}  // namespace qv::boot
