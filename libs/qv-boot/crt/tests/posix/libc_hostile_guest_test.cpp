// printf's positions and %m, sscanf's hexadecimal floats, pointers, wide
// stores and failures against musl, and a sweep of hostile formats and
// texts through every served printf, scanf and strto* function: whatever
// the guest passes, the run goes on (a refusal is an answer, not a stop).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tests/support/guest/libc_oracle.h"

namespace qv::boot {
namespace {

// Runs C tables of awkward printf and scanf calls as guest code and judges the lines they record.
// kMuslCases also runs natively and is compared line by line; kSweep and the small allocation
// table run as guest alone and are held to a line count and to fixed answers. The tables use
// size_t, host_record and host_line without declaring them, so they depend on the oracle helpers
// for those. In kMuslCases the P and S macros refill the outputs and clear errno before each call,
// so a place the call left alone shows its filler and not the previous case's result.
constexpr std::string_view kMuslCases = R"(
int *__errno_location(void);
int snprintf(char *, size_t, const char *, ...);
int sscanf(const char *, const char *, ...);
#define ERR (*__errno_location())
static char out[600];
static long dbits(double d) { union { double d; long l; } u = {d}; return u.l; }
static long fbits(float f) { union { float f; int i; } u = {f}; return u.i; }
#define P(...) do { for (int k_ = 0; k_ < 64; ++k_) out[k_] = 'Z'; ERR = 0; \
  host_record(snprintf(out, sizeof out, __VA_ARGS__)); host_record(ERR); host_line(out); } while (0)

static char sb[64];
static int iv[3], wb[8];
static long lv;
static float fv;
static double dv;
#define S(in, ...) do { for (int k_ = 0; k_ < 40; ++k_) sb[k_] = 'Z'; sb[40] = 0; \
  iv[0] = iv[1] = iv[2] = -1; lv = -1; fv = -1; dv = -1; for (int k_ = 0; k_ < 8; ++k_) wb[k_] = -1; \
  ERR = 0; host_record(sscanf(in, __VA_ARGS__)); host_record(ERR); host_record(iv[0]); host_record(iv[1]); \
  host_record(iv[2]); host_record(lv); host_record(fbits(fv)); host_record(dbits(dv)); host_line(sb); \
  for (int k_ = 0; k_ < 8; ++k_) host_record(wb[k_]); } while (0)

static void positions(void) {
  P("%2$s %1$d", 7, "x");
  P("%1$d %1$u|%1$x|%1$hhd", -1);
  P("%1$hhd %1$d", 300);
  P("%1$*2$d|%1$-*2$d|", 5, 8);
  P("%1$.*2$f|%3$*2$.*2$e|", 1.5, 2, 2.25);
  P("%3$s|%2$c|%1$lld|%2$5c", -5LL, 'q', "str");
  P("%9$d %8$d %7$d %6$d %5$d %4$d %3$d %2$d %1$d", 1, 2, 3, 4, 5, 6, 7, 8, 9);
  P("%9$g %1$g %2$g %3$g %4$g %5$g %6$g %7$g %8$g", 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5);
  P("%2$f %1$d %4$f %3$d %6$f %5$d %8$f %7$d %9$s", 1, 2.5, 3, 4.5, 5, 6.5, 7, 8.5, "end");
  P("%1$Lf %2$f|%1$Le", 1.5L, 2.5);
  P("%1$f %1$Lf", 1.5L);
  P("%%|%1$d|%%|%1$+05d", 4);
  P("%1$s|%1$.2s|%1$8s|%1$-8s|", "abc");
  P("%1$#lx %1$lu", (void *)0x1234);
  P("%1$d%m|", 3);
  P("%2$d", 1, 2);
  P("%1$d %3$d", 1, 2, 3);
  P("%1$m");
  P("%10$d", 1);
  P("%1$5%", 1);
  P("%1$d %2$k", 1, 2);
  P("%1$d %2$y|", 1, 2);
}

static void messages(void) {
  static const int codes[] = {0, 1, 2, 12, 22, 34, 75, 84, 131, 132, 200, 4096, -1};
  for (unsigned i = 0; i < sizeof codes / sizeof *codes; ++i) {
    ERR = codes[i];
    host_record(snprintf(out, sizeof out, "[%m|%.5m|%-30m|%30m|%.0m]"));
    host_line(out);
  }
}

static void scans(void) {
  S("0x1p3 0X1.8P1", "%f %lf", &fv, &dv);
  S("-0x.8p1 0x1.fffffep127", "%lf %f", &dv, &fv);
  S("0x1p-150 0x1.8p-149", "%f %lf", &fv, &dv);
  S("0x", "%f", &fv);
  S("0xg", "%lf", &dv);
  S("0x1p", "%f", &fv);
  S("0x1p+z", "%lf", &dv);
  S("0x.p1", "%f", &fv);
  S("0x1p3", "%3lf%s", &dv, sb);
  S("0x1p3", "%4lf%s", &dv, sb);
  S("1e", "%f", &fv);
  S("1e+x", "%lf", &dv);
  S("1e5", "%2f%s", &fv, sb);
  S("infinit", "%f", &fv);
  S("infinity inf infx", "%f %lf %s", &fv, &dv, sb);
  S("nan(12ab) 1", "%lf %d", &dv, &iv[0]);
  S("nan(12 1", "%f", &fv);
  S("nan() x", "%lf %s", &dv, sb);
  S("1.5 2.5 3.5", "%F %A %G", &fv, &fv, &fv);
  S("-2.5 0x10", "%lF %lA", &dv, &dv);
  S("ff 0x1F -1", "%p %p %p", &lv, &lv, &lv);
  S("0x", "%x", &iv[0]);
  S("0xg", "%i", &iv[0]);
  S("-0x10 +0x", "%x %x", &iv[0], &iv[1]);
  S("0x 5", "%d%s", &iv[0], sb);
  S("7 8 9", "%3$d %1$d %2$d", &iv[0], &iv[1], &iv[2]);
  S("7 8", "%2$d %d", &iv[0], &iv[1]);
  S("5", "%0$d", &iv[0]);
  S("ab \xc3\xa9", "%ls %ls", wb, wb + 3);
  S("xyz", "%2lc%s", wb, sb);
  S("abc", "%S", wb);
  S("abc", "%C%C", wb, wb + 1);
  S("a\xc3z-", "%l[a-z\xc3]", wb);
  S("abc", "%zs", wb);
  S("abc", "%*s%d", &iv[0]);
  S("", "");
  S("", " ");
  S("abc", "%k", &iv[0]);
  S("12 abc", "%d %k", &iv[0]);
  S("12", "%d%n%hn%hhn%ln", &iv[0], &iv[1], (short *)&iv[2], (char *)sb, &lv);
  S("5", "%d%lln", &iv[0], &lv);
  S("a", "a%d", &iv[0]);
  S("a", "a%n", &iv[0]);
  S("12 ", "%d%d", &iv[0], &iv[1]);
  S("  ", "%c", sb);
  S("x", "%%", &iv[0]);
}

static void run_cases(void) {
  positions();
  messages();
  scans();
}
)";

// Every conversion byte behind flags, lengths, widths and positions, and
// texts made to trip a scanner, through each served function; a digest of
// the answers per byte keeps the output small. A stop anywhere fails the run.
constexpr std::string_view kSweep = R"C(
typedef __builtin_va_list va_list;
int *__errno_location(void);
int sprintf(char *, const char *, ...);
int snprintf(char *, size_t, const char *, ...);
int vsnprintf(char *, size_t, const char *, va_list);
int sscanf(const char *, const char *, ...);
long strtol(const char *, char **, int);
unsigned long strtoul(const char *, char **, int);
unsigned long long strtoull(const char *, char **, int);
int atoi(const char *);
double strtod(const char *, char **);
float strtof(const char *, char **);
double atof(const char *);
#define ERR (*__errno_location())

static char out[4096], fmt[64], scratch[4096], big[5000];
static unsigned long h;
static void mix(long v) { h = h * 1000003 + (unsigned long)v; }
static long dbits(double d) { union { double d; long l; } u = {d}; return u.l; }

static int wrap(char *b, size_t n, const char *f, ...) {
  va_list ap;
  __builtin_va_start(ap, f);
  int r = vsnprintf(b, n, f, ap);
  __builtin_va_end(ap);
  return r;
}

static void reset_scratch(void) {
  for (int i = 0; i < 64; ++i) scratch[i] = "scratch text "[i % 13];
  scratch[64] = 0;
}

static const char *printf_prefixes[] = {"", "hh", "h", "l", "ll", "L", "j", "z", "t", "q", "#", "-", "+", " ",
  "0", "5", ".3", ".", ".*", "*", "-*", "**", "1$", "2$", "0$", "9$", "99$", "*1$", "1$*2$", "1$.*2$", "*0$",
  "#0-+ 12.5ll", "m", "'", "I", "%", "1$%", "lll", "hhh", "LL", ".2147483647", "2147483648"};
static const char *scanf_prefixes[] = {"", "*", "hh", "h", "l", "ll", "L", "j", "z", "t", "3", "0", "1$", "0$",
  "9$", "*2$", "m", "ml", "3m", "*3l", "99999999999", "%", "lll"};
static const char *texts[] = {"", " ", "0x", "0x1p3", "-0X.8P+1", "-nan(", "nan(x_1)", "infinit", "INFINITY",
  "1e+", "1e99999", "abc", "\xff\x80", "%", "12 34", "]", "-", "+-1", "0x1p-99999999999", "  \t\n7z"};

static void printf_sweep(void) {
  for (int c = 1; c < 256; ++c) {
    h = 0;
    for (unsigned p = 0; p < sizeof printf_prefixes / sizeof *printf_prefixes; ++p)
      for (int tail = 0; tail < 2; ++tail) {
        int n = 0;
        fmt[n++] = '<';
        fmt[n++] = '%';
        for (const char *q = printf_prefixes[p]; *q; ++q) fmt[n++] = *q;
        fmt[n++] = (char)c;
        if (tail) { fmt[n++] = '%'; fmt[n++] = 'd'; fmt[n++] = '>'; }
        fmt[n] = 0;
        char *s = scratch;
        reset_scratch(); ERR = 0;
        mix(snprintf(out, sizeof out, fmt, s, s, s, s, s, s, s, s, s, s, s, s, 1.5, -2.0, 1e300, 0.1, 3.0, 4.0, 5.0, 6.0));
        mix(ERR);
        reset_scratch();
        mix(snprintf(out, 3, fmt, s, s, s, s, s, s, s, s, s, s, s, s, 1.5, -2.0, 1e300, 0.1, 3.0, 4.0, 5.0, 6.0));
        reset_scratch();
        mix(wrap(out, sizeof out, fmt, s, s, s, s, s, s, s, s, s, s, s, s, 1.5, -2.0, 1e300, 0.1, 3.0, 4.0, 5.0, 6.0));
        reset_scratch();
        mix(sprintf(out, fmt, s, s, s, s, s, s, s, s, s, s, s, s, 1.5, -2.0, 1e300, 0.1, 3.0, 4.0, 5.0, 6.0));
      }
    host_record(c);
  }
}

static void scanf_sweep(void) {
  for (int c = 1; c < 256; ++c) {
    h = 0;
    for (unsigned p = 0; p < sizeof scanf_prefixes / sizeof *scanf_prefixes; ++p)
      for (unsigned t = 0; t < sizeof texts / sizeof *texts; ++t) {
        int n = 0;
        fmt[n++] = '%';
        for (const char *q = scanf_prefixes[p]; *q; ++q) fmt[n++] = *q;
        fmt[n++] = (char)c;
        fmt[n++] = ']';
        fmt[n++] = '%';
        fmt[n++] = 'n';
        fmt[n] = 0;
        char *s = scratch;
        ERR = 0;
        mix(sscanf(texts[t], fmt, s, s, s, s, s, s, s, s, s, s, s));
        mix(ERR);
      }
    host_record(c);
  }
}

static void number_sweep(void) {
  static const int bases[] = {-100, -1, 0, 1, 2, 8, 10, 16, 36, 37, 100};
  char *end;
  for (int k = 0; k < 4999; ++k) big[k] = "9f0.e-"[k % 3 == 2 ? 2 : k % 2];
  big[4999] = 0;
  for (unsigned t = 0; t <= sizeof texts / sizeof *texts; ++t) {
    const char *s = t < sizeof texts / sizeof *texts ? texts[t] : big;
    h = 0;
    for (unsigned b = 0; b < sizeof bases / sizeof *bases; ++b) {
      ERR = 0; mix(strtol(s, &end, bases[b])); mix(end - s); mix(ERR);
      ERR = 0; mix((long)strtoul(s, 0, bases[b])); mix(ERR);
      ERR = 0; mix((long)strtoull(s, &end, bases[b])); mix(end - s); mix(ERR);
    }
    ERR = 0; mix(atoi(s)); mix(dbits(strtod(s, &end))); mix(end - s); mix(dbits(strtof(s, 0)));
    mix(dbits(atof(s))); mix(ERR);
    host_record(t);
  }
}

static void run_cases(void) {
  printf_sweep();
  scanf_sweep();
  number_sweep();
  host_line("done");
}
)C";

// Returns true when nothing is missing and otherwise puts the reason in why. The result is read
// from why itself and nothing clears it, so the caller has to pass an empty string. With musl
// false a missing musl-gcc does not count: the same host may skip the comparison and still run the
// other two tests.
bool tools_ready(std::string& why, bool musl) {
  // The guest tools come first, so when both sets are missing the message names these alone.
  if (!testing::guest_tools_available()) why = "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  else if (musl && !platform::find_program("musl-gcc")) why = "musl-gcc missing (scripts/deps.sh installs musl-tools)";
  return why.empty();
}

TEST(LibcHostileFormats, PositionsErrnoTextAndScansMatchMusl) {
  std::string why;
  if (!tools_ready(why, true)) GTEST_SKIP() << why;
  // Both calls get the same table text, so line i on one side and line i on the other come from
  // the same call in the table.
  auto native = testing::oracle_native_lines("libc-hostile", kMuslCases, "musl-gcc");
  ASSERT_TRUE(native) << native.error().text();
  auto guest = testing::oracle_guest_lines("libc-hostile", kMuslCases);
  ASSERT_TRUE(guest) << guest.error().text();
  // A floor against a table that printed little or nothing, which would otherwise match an equally
  // short guest list. Each S case records 17 lines: the return value, errno, three ints, the long,
  // the float and double bits, the text and eight wide cells. The 46 of them make 782 without the
  // P cases and the errno messages.
  EXPECT_GT(native->size(), 700u);
  // EXPECT and not ASSERT: with unequal counts the loop below still runs, and its first report
  // shows where the two sides part.
  EXPECT_EQ(guest->size(), native->size());
  size_t shown = 0;
  // The smaller size keeps both indexes in range when one side is short. One extra or lost line
  // shifts everything after it and makes nearly every later line differ, so the reports end after
  // 40.
  for (size_t i = 0; i < std::min(guest->size(), native->size()) && shown < 40; ++i)
    if ((*guest)[i] != (*native)[i]) {
      // Adds a failure without leaving the loop. The preceding musl line helps to find the case:
      // before a P text it is the errno value, before an errno value the return value. The test
      // for i > 0 keeps i - 1 from wrapping round at the first line.
      ADD_FAILURE() << "line " << i << ": guest `" << (*guest)[i] << "`, musl `" << (*native)[i] << "`"
                    << (i > 0 ? " after `" + (*native)[i - 1] + "`" : "");
      ++shown;
    }
}

// The sweep hands scratch pointers and doubles to conversions that expect other types, so there is
// no defined answer to compare, and musl-gcc is not asked for. What counts is that the guest gets
// through each call and reaches the end. Bytes start at 1, because a zero byte would end the
// format where the conversion should stand.
TEST(LibcHostileFormats, NoFormatOrTextStopsTheRun) {
  std::string why;
  if (!tools_ready(why, false)) GTEST_SKIP() << why;
  auto guest = testing::oracle_guest_lines("libc-sweep", kSweep);
  // One recorded line stands for many calls. For printf it is 42 prefixes, with and without a
  // trailing %d, through four calls, so 336 calls a byte; for sscanf it is 23 prefixes over 20
  // texts, so 460. The 21 number lines are those 20 texts and then big, 4999 characters made of 9,
  // f and 0.
  ASSERT_TRUE(guest) << guest.error().text();
  // One line per conversion byte for printf and for sscanf, one per text, then the end.
  ASSERT_EQ(guest->size(), 255u + 255u + 21u + 1u);
  // host_line("done") comes after the three sweeps have returned, so finding it last shows that
  // number_sweep finished as well.
  EXPECT_EQ(guest->back(), "done");
}

// sscanf's %m would take memory from the guest's own malloc: it answers as a
// failed allocation does, with ENOMEM and nothing stored.
TEST(LibcHostileFormats, AllocatingScanAnswersAsAFailedMalloc) {
  std::string why;
  if (!tools_ready(why, false)) GTEST_SKIP() << why;
  // p starts as 1 and not as null, so that a handler storing a null pointer on failure would show
  // up as a 0 in the third line. errno is cleared first, so the value recorded after the call was
  // set by it.
  auto guest = testing::oracle_guest_lines("libc-alloc", R"(
int *__errno_location(void);
int sscanf(const char *, const char *, ...);
static void run_cases(void) {
  char *p = (char *)1;
  int n = -1;
  *__errno_location() = 0;
  host_record(sscanf("abc", "%ms", &p));
  host_record(*__errno_location());
  host_record((long)p);
  host_record(sscanf("7 abc", "%d %ms", &n, &p));
  host_record(n);
  host_record(sscanf("abc", "%*ms%n", &n));
  host_record(n);
}
)");
  ASSERT_TRUE(guest) << guest.error().text();
  // In order: the first scan returns -1, errno is 12 (ENOMEM) and p is still 1. In "7 abc" the %d
  // has already succeeded when %ms fails, so the count is 1 and n is 7. The starred %*ms stores
  // nothing and needs no memory, so it reads "abc": the count stays 0, and %n replaces the 7 with
  // 3, the characters read.
  EXPECT_EQ(*guest, (std::vector<std::string>{"-1", "12", "1", "1", "7", "0", "3"}));
}

}  // namespace
}  // namespace qv::boot
