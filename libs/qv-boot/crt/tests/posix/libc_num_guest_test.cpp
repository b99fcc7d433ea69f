// Numbers, characters, rand, snprintf and sscanf against musl: one case
// table as guest code and as a musl-gcc program prints the same lines. The
// floating-point table also goes against glibc, which formats the exact
// binary value the same way. Guest-only checks cover the rules of our own
// where musl differs or has nothing to compare (NaN signs, hexadecimal
// floats, the va_list record, the stop texts).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tests/support/guest/libc_oracle.h"

namespace qv::boot {
namespace {

// Converts text to numbers and back through three C tables, each run as guest code and natively,
// and compares the recorded lines in order. kNumberCases and kOddCases are compiled as they stand;
// kFloatCases first goes through float_cases, which writes kFloatFormats into it. The glibc check
// uses that array again to tell which format made a line, so the order of its entries and of the
// table's loops belong together. Results of strtod, strtof and atof are recorded as raw bits,
// which makes the sign of zero and the last bit of the rounding count. tools_ready guards each
// test, and expect_same reports differences.
constexpr std::string_view kNumberCases = R"(
typedef __builtin_va_list va_list;
int *__errno_location(void);
long strtol(const char *, char **, int);
unsigned long strtoul(const char *, char **, int);
unsigned long long strtoull(const char *, char **, int);
int atoi(const char *);
size_t strlen(const char *);
double strtod(const char *, char **);
float strtof(const char *, char **);
double atof(const char *);
int rand(void);
int toupper(int);
int tolower(int);
int islower(int);
int isspace(int);
int abs(int);
int sprintf(char *, const char *, ...);
int snprintf(char *, size_t, const char *, ...);
int vsnprintf(char *, size_t, const char *, va_list);
int sscanf(const char *, const char *, ...);
#define ERR (*__errno_location())

static char out[2048];
static const char *ints[] = {
  "0x1F", "0x", "0xg", " -12abc", "+7", "\t\n\v\f\r 42", "0777", "089", "zz", "z", "-", "+ 1", "",
  "0X1fz", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
  "18446744073709551615", "18446744073709551616", "-18446744073709551615", "-1", "4294967297",
  "123456789012345678901", "340282366920938463463374607431768211456", "-0x8000000000000000", "1z",
  "11111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"};
static const int bases[] = {0, 2, 8, 10, 16, 36, 1, 37};
static const char *floats[] = {
  "1e400", "-1e400", "1e-400", "-1e-400", "4.9e-324", "2.4703282292062328e-324", "2.4703282292062329e-324",
  "2.2250738585072011e-308", "2.2250738585072014e-308", "2.225073858507201e-308", "2.2250738585072012e-308",
  "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "0.1", "  -0.0", "INF",
  "-Infinity", "infinit", "nan", "NaN", "1e", "1e+", "1.5e-3x", ".5", "5.", "3.4028235e38",
  "3.4028236e38", "3.40282357e38", "1e-45", "1e-46", "1.4e-45", "7e-46", "7.1e-46", "1.17549435e-38",
  "1.1754942e-38", "1.17549421e-38", "0.1000000000000000055511151231257827021181583404541015625",
  "9007199254740993", "1.00000005960464477539062500001", "1.000000059604644775390625",
  "123456789e-300", "0e999999", "1e-99999999999999", "1e99999999999999999999", "000000000000000000000012.5e-1",
  "100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000",
  "8.98846567431158e307", "-2.5e-310", "1.5", "+3.25E+2", "0.000001", "99999999999999999999999999e-26"};

static void line(void) { host_line(out); }
static long dbits(double d) { union { double d; long l; } u = {d}; return u.l; }
static long fbits(float f) { union { float f; int i; } u = {f}; return u.i; }

static int wrap(char *b, size_t n, const char *f, ...) {
  va_list ap;
  __builtin_va_start(ap, f);
  int r = vsnprintf(b, n, f, ap);
  __builtin_va_end(ap);
  return r;
}

#define P(...) do { for (int k_ = 0; k_ < 64; ++k_) out[k_] = 'Z'; host_record(snprintf(out, sizeof out, __VA_ARGS__)); line(); } while (0)

/* musl also sets EINVAL when no digit is found; we leave errno alone then. */
#define SEEN(end, s, base) ((end) == (s) && (base) != 1 && (base) <= 36 ? 0 : ERR)

static void integers(void) {
  for (unsigned i = 0; i < sizeof ints / sizeof *ints; ++i) {
    host_record(i);
    for (unsigned b = 0; b < sizeof bases / sizeof *bases; ++b) {
      char *end = 0;
      ERR = 0; host_record(strtol(ints[i], &end, bases[b])); host_record(end - ints[i]); host_record(SEEN(end, ints[i], bases[b]));
      ERR = 0; host_record((long)strtoul(ints[i], &end, bases[b])); host_record(end - ints[i]); host_record(SEEN(end, ints[i], bases[b]));
      ERR = 0; host_record((long)strtoull(ints[i], &end, bases[b])); host_record(end - ints[i]); host_record(SEEN(end, ints[i], bases[b]));
    }
    /* Past 128 bits our atoi sticks at all ones; musl keeps the low bits. */
    if (strlen(ints[i]) < 39) { ERR = 0; host_record(atoi(ints[i])); host_record(ERR); }
  }
  host_record(strtol("55", 0, 0));
}

static void decimals(void) {
  for (unsigned i = 0; i < sizeof floats / sizeof *floats; ++i) {
    char *end = 0;
    host_record(i);
    ERR = 0; host_record(dbits(strtod(floats[i], &end))); host_record(end - floats[i]); host_record(ERR);
    ERR = 0; host_record(fbits(strtof(floats[i], &end))); host_record(end - floats[i]); host_record(ERR);
    ERR = 0; host_record(dbits(atof(floats[i]))); host_record(ERR);
  }
}

static void characters(void) {
  long sum = 0;
  for (int c = -2; c < 300; ++c) {
    sum = sum * 31 + toupper(c);
    sum = sum * 31 + tolower(c);
    sum = sum * 31 + (islower(c) != 0);
    sum = sum * 31 + (isspace(c) != 0);
    if (c < 130) { host_record(c); host_record(toupper(c)); host_record(tolower(c)); host_record(islower(c) != 0); host_record(isspace(c) != 0); }
  }
  host_record(sum);
  host_record(abs(-2147483647 - 1)); host_record(abs(-5)); host_record(abs(5)); host_record(abs(0));
  for (int i = 0; i < 6; ++i) host_record(rand());
}

static void formats(void) {
  double inf = 1e308 * 10, nan = inf - inf;
  if (dbits(nan) < 0) nan = -nan;
  P("%5.2f|%-6d|%+05d|", 3.14159, 42, 42);
  P("%.0d|%#o|%#x|%#X|%#.0x|%#.0o|%#o|%.3o|%#.3o", 0, 8, 0, 255, 0, 0, 0, 8, 8);
  P("%s|%.2s|%10s|%-10s|%.*s|%.0s|%010s", (char *)0, "abc", "hi", "hi", 3, "abcdef", "x", "pad");
  P("%g %g %g %g %#g %g %G", 100000.0, 1000000.0, 0.0001, 0.00001, 1.0, 0.0, 1e-10);
  P("%e %E %010f %-10f|%+f|% f|%F|%05f", 0.0, inf, -inf, nan, nan, inf, -inf, nan);
  P("%hhd %hd %ld %lld %hhu %hu %lu %jd %zd %td", 300, 70000, -5L, -6LL, 300, 70000, -1L, -7L, -8L, -9L);
  P("%c%c%5c%-3c|%05c|", 'a', 0x141, 'b', 'c', 'd');
  P("%x %X %o %u %i %lx %llo", 0xdeadbeef, 0xabc, 0777, -1, -2, -1L, -1LL);
  P("%+d % d %+ d % +d %+u % x %+i", 5, 5, 5, 5, 5u, 5u, -5);
  P("%05.1f %-08.3e %+.3g % .0e %08.3d %-08d| %08d %+08d % 08d", 2.25, 1234.5, 0.000123456, 5e10, 42, 42, -42, 42, 42);
  P("%*d|%-*d|%*d|%.*d|%.*d|%*.*f", 5, 1, 5, 2, -5, 3, -1, 4, 3, 5, 8, 2, 3.14159);
  P("%#08x|%#-8x|%#08o|%#.5x|%-#10.4X|%#x", 0x1f, 0x1f, 8, 0x1f, 0xabc, 0xffffffffu);
  P("%%|%d%%|%%%%", 1);
  P("%llu %lld %lld", 18446744073709551615ull, -9223372036854775807ll - 1, 9223372036854775807ll);
  {
    int n1 = -1, n3 = -1; long n4 = -1; short n2 = -1; signed char n0 = -1;
    P("ab%ncd%hn%hhnxyz%ln%n", &n1, &n2, &n0, &n4, &n3);
    host_record(n1); host_record(n2); host_record(n0); host_record(n4); host_record(n3);
  }
  P("%d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %s %d %g",
    1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5, 10, 10.5, 11, "str", 12, 1e-3);
  host_record(wrap(out, sizeof out, "%d %f %ld %f %d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %f %d %c %d %g",
    1, 1.5, 2L, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5, 8, 8.5, 9, 9.5, 10, 10.5, 11, 'q', 12, 1e-3));
  line();
  for (int k = 0; k < 16; ++k) out[k] = 'Z';
  host_record(snprintf(out, 4, "%s", "0123456789")); line();
  for (int k = 0; k < 16; ++k) out[k] = 'Z';
  out[15] = 0;
  host_record(snprintf(out, 0, "%s", "0123456789")); line();
  host_record(snprintf(out, 1, "%d", 12345)); line();
  host_record(sprintf(out, "%s-%d-%.3f", "sp", -3, 2.0005)); line();
  host_record(wrap(out, 6, "%s", "wrapped text")); line();
  host_record(snprintf(out, 8, "%100d|", 7)); line();
  for (int k = 0; k < 16; ++k) out[k] = 'Z';
  ERR = 0; host_record(snprintf(out, 8, "ab%99999999999d", 7)); host_record(ERR); host_record(out[0]);
  ERR = 0; host_record(snprintf(out, 8, "ab%.99999999999d", 7)); host_record(ERR);
  host_record(snprintf(0, 0, "%2147483646d", 1));
  ERR = 0; host_record(snprintf(0, 0, "%2147483647d%d", 1, 2)); host_record(ERR);
  host_record(snprintf(0, 0, "%.100000f|%.70000e|%#.80000g|%.90000g", 1.5, 1.5, 1.5, 1.5));
  char arr[4] = {'a', 'b', 'c', 'd'};
  P("%.4s|%.2s|%.3s", arr, arr, "xy");
}

#define S(in, ...) do { for (int k_ = 0; k_ < 40; ++k_) sb[k_] = 'Z'; sb[40] = 0; \
  iv[0] = iv[1] = iv[2] = -1; lv = -1; fv = -1; dv = -1; \
  host_record(sscanf(in, __VA_ARGS__)); host_record(iv[0]); host_record(iv[1]); host_record(iv[2]); \
  host_record(lv); host_record(fbits(fv)); host_record(dbits(dv)); host_line(sb); host_line(tb); } while (0)

static char sb[64], tb[64];
static int iv[3];
static long lv;
static float fv;
static double dv;

static void scans(void) {
  S("12 abc", "%d %s", &iv[0], sb);
  S("", "%d", &iv[0]);
  S("   ", "%d", &iv[0]);
  S("abc", "%d", &iv[0]);
  S("123456", "%3d%d", &iv[0], &iv[1]);
  S("300 -129 70000", "%hhd %hhd %hd", (char *)&iv[0], (char *)&iv[1], (short *)&iv[2]);
  S("  42 x", "%d%n", &iv[0], &iv[1]);
  S("abcd", "%[a-c]%n", sb, &iv[0]);
  S("x,y", "%[^,],%s", sb, tb);
  S("0x1f 017 -9 +0x10", "%i %i %i %li", &iv[0], &iv[1], &iv[2], &lv);
  S("ff FF 777 0x20", "%x %X %o %lx", &iv[0], &iv[1], &iv[2], &lv);
  S("3.25 1e400 -0.5e-3", "%f %lf %e", &fv, &dv, &fv);
  S("1.00000005960464477539062500001 2.5e-310", "%f %le", &fv, &dv);
  S("inf nan", "%f %lg", &fv, &dv);
  S("50%", "%d%%", &iv[0]);
  S("50 %", "%d%%", &iv[0]);
  S("hello world", "%5c%n", sb, &iv[0]);
  S("abc def", "%*s%n %s", &iv[0], sb);
  S("-", "%d", &iv[0]);
  S("1 2 3", "%d %*d %d", &iv[0], &iv[1]);
  S("  x7", " x%d", &iv[0]);
  S("y7", "x%d", &iv[0]);
  S("a]b-", "%[]a]%[-b]", sb, tb);
  S("a-b", "%[a-]", sb);
  S("12abc", "%2d%s", &iv[0], sb);
  S("-12", "%u", &iv[0]);
  S("99999999999", "%d", &iv[0]);
  S("-9223372036854775808", "%lld", &lv);
  S("12345678", "%3s%2s", sb, tb);
  S("\t\n 5", "%d", &iv[0]);
  S(".e1", "%f", &fv);
  S("abcdef", "%4[a-z]%s", sb, tb);
  S("zz", "%[^z]", sb);
  S("3 4", "%d%d%d", &iv[0], &iv[1], &iv[2]);
  S("08 0x", "%i %x", &iv[0], &iv[1]);
}

static void run_cases(void) {
  integers();
  decimals();
  characters();
  formats();
  scans();
}
)";

// Each entry is pasted between quotes into C source, so it must not hold a quote or a backslash,
// and it must take exactly one double: a * would ask for an argument the table does not pass. The
// precision 1074 is enough to write the smallest subnormal, 2 to the power -1074, out in full. The
// longest text is the largest double under that format: 309 digits, the point and 1074 decimals,
// 1384 characters and perhaps a sign, which fits the table's 2048-byte buffer.
constexpr const char* kFloatFormats[] = {
    "%.0f", "%.1f", "%.2f", "%f", "%.17f", "%.30f", "%.0e", "%.1e", "%e", "%.16e", "%.40e", "%.0g", "%g",
    "%.17g", "%.3g", "%#.3g", "%.1074f", "%.760e", "%.800g", "%#.0f", "%#.0e", "%+012.4e", "%-+15.3f|",
    "%015.3g", "%G", "%E", "%F", "% .5g", "%#g", "%.20g", "%#.10g", "%.1g", "%.2g", "%.5f", "%.308e"};

// e, f and g over hard values: ties, subnormals, extremes, long precisions and random bits.
constexpr std::string_view kFloatCases = R"(
int snprintf(char *, size_t, const char *, ...);
static char out[2048];
static double from_bits(unsigned long b) { union { unsigned long l; double d; } u = {b}; return u.d; }
static const char *formats[] = {FORMATS};
static const double values[] = {
  0.5, 1.5, 2.5, 3.5, -0.5, 0.125, 0.375, 1e23, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308,
  2.2250738585072009e-308, 0.1, 1.0 / 3, 2.0 / 3, 123456789012345678.0, 9.5, 0.05, 0.15, 0.25, 1e-5, 1e15, 1e16,
  1e17, 999999.5, 9999995.0, 0.000099999995, 9.9999995, 99.5, 0.0, -0.0, 1e-300, 4.35, 2.675, 1e100, 0.0005,
  0.00015, 1e21, 1e22, 9.999999999999999e22, 5e-5, 99999.95, 1.25, 0.999999999, 9.5367431640625e-7, 4503599627370495.5,
  9007199254740993.0, 1e-320, 6.103515625e-05, -123.456};

static void run_cases(void) {
  unsigned long state = 0x9E3779B97F4A7C15ul;
  double all[sizeof values / sizeof *values + 60];
  unsigned n = 0;
  for (unsigned i = 0; i < sizeof values / sizeof *values; ++i) all[n++] = values[i];
  while (n < sizeof all / sizeof *all) {
    state ^= state << 13; state ^= state >> 7; state ^= state << 17;
    unsigned long bits = state;
    if ((bits >> 52 & 0x7ff) == 0x7ff) continue;  /* infinities and NaNs are in the other table */
    /* Half of them near 1 so that %f prints digits, not only zeros. */
    if (n & 1) bits = (bits & 0x800fffffffffffffu) | ((0x3ff + (bits >> 52) % 40 - 20) << 52);
    all[n++] = from_bits(bits);
  }
  for (unsigned i = 0; i < n; ++i)
    for (unsigned f = 0; f < sizeof formats / sizeof *formats; ++f) {
      host_record(snprintf(out, sizeof out, formats[f], all[i]));
      host_line(out);
    }
}
)";

// Hexadecimal text both ways, long doubles, wide strings, refused and
// oversized conversions: the corners where a handler could stop the run.
// Long doubles are constants with at most 64 significant bits, which the
// host musl's 80-bit long double holds as the guest's binary128 does.
constexpr std::string_view kOddCases = R"(
int *__errno_location(void);
double strtod(const char *, char **);
float strtof(const char *, char **);
double atof(const char *);
int snprintf(char *, size_t, const char *, ...);
#define ERR (*__errno_location())
static char out[6000];
static long dbits(double d) { union { double d; long l; } u = {d}; return u.l; }
static long fbits(float f) { union { float f; int i; } u = {f}; return u.i; }
#define P(...) do { ERR = 0; host_record(snprintf(out, sizeof out, __VA_ARGS__)); host_record(ERR); host_line(out); } while (0)

static const char *texts[] = {
  "0x1p3", "0X1.8P1", "-0x.8", "0x", "0x.", "0x.p1", "0xg", "-0x", "0x1p", "0x1p+", "0x1p-x", "0x1.p1", "0x1..1",
  "  -0x0p0", "0x0.000p99999", "0x1P-1074", "0x1p-1075", "0x1.0000000000001p-1075", "0x1p-1076", "0x3p-1076",
  "0x1.fffffffffffffp-1023", "0x1.fffffffffffff8p1023", "0x1p1024", "0x1p1075", "-0x1p1100", "0x1p-1100",
  "-0x1p-1100", "0x1p-5000", "-0x1p-5000", "0x1p99999999999999999999", "0x1p-99999999999999999999",
  "0x123456789abcdef0123456789abcdefp0", "0x0.0000000000000000000000000000000001p0", "0x1.00000000000008p0",
  "0x1.00000000000018p0", "0x1.000000000000080000000000000000000000001p0", "0x1.000001p0", "0x1.000003p0",
  "0x1.0000010000000000000000000000000001p0", "0x1.fffffe8p127", "0x1.ffffffp127", "0x1p128", "0x1p-149",
  "0x1p-150", "0x1.8p-150", "0x1p-200", "0x00000000000000000001p0", "0xABCDEFabcdef.8p-4", "0x1p+2147483648",
  "0x.00000000000000000000001p+100", "0x1p-1022", "0x0.fffffffffffff8p-1022", "0x1.ffffffffffffffffp0"};

static const double values[] = {0.0, -0.0, 1.0, 1.5, 0.1, 1.0 / 3, 5e-324, 2.2250738585072014e-308,
  2.2250738585072009e-308, 1.7976931348623157e308, -1.9999999999999998, 1.96875, 1.03125, 1.09375,
  255.5, 1e300, -3.0e-310};
static const char *formats[] = {"%a", "%A", "%.0a", "%.1a", "%.2a", "%.12a", "%.13a", "%.30a", "%#.0a", "%+a",
  "% a", "%20a|", "%-20a|", "%020a", "%#A", "%.0A", "%+.3A", "%010.2a", "%-+#12.1a|"};

static void run_cases(void) {
  for (unsigned i = 0; i < sizeof texts / sizeof *texts; ++i) {
    char *end = 0;
    host_line(texts[i]);
    ERR = 0; host_record(dbits(strtod(texts[i], &end))); host_record(end - texts[i]); host_record(ERR);
    ERR = 0; host_record(fbits(strtof(texts[i], &end))); host_record(end - texts[i]); host_record(ERR);
    ERR = 0; host_record(dbits(atof(texts[i]))); host_record(ERR);
  }
  for (unsigned v = 0; v < sizeof values / sizeof *values; ++v)
    for (unsigned f = 0; f < sizeof formats / sizeof *formats; ++f) P(formats[f], values[v]);
  double inf = 1e308 * 10, nan = inf - inf;
  if (dbits(nan) < 0) nan = -nan;
  P("%a|%A|%-6a|%06A|%+.3a", inf, -inf, nan, nan, inf);
  P("%La|%LA|%.3La|%.0La|%#.0La|%30La|", 1.5L, -0x1.999999999999999ap-4L, 3.25L, 1.5L, 2.0L, 0x1.23456789abcdef1p-9000L);
  P("%La|%La|%La|%.2La|%La", 0x1p16000L, 0x1.8p-16400L, -0.0L, 0x1.fffffffffffffffep0L, 0.0L);
  P("%Lf|%Le|%Lg|%.0Lf|%#.0Lg|%.30Le|%.40Lg|%LE|%10.2Lf|%-12.3Lg|", 1.5L, 0.1L, 1e-5L, 2.5L, 3.5L,
    0x1.23456789abcdef1p+0L, 0x1.23456789abcdef1p-30L, -6.25L, 3.14159L, 0x1p64L);
  P("%Le|%Lg|%.5Le|%.20Lf", 0x1p16000L, 0x1.8p-16400L, 0x1p-16400L, 0x1.fp-70L);
  P("%.3000Lf", 0x1.123p+5000L);
  P("%Lf|%LF|%Le|%Lg", __builtin_infl(), -__builtin_infl(), __builtin_nanl(""), -0.0L);
  P("%La|%f|%Lg|%d", 1.5L, 2.5, 0.25L, 7);
  static const int wide[] = {'w', 'i', 'd', 'e', 0}, odd[] = {'o', 0x100, 0};
  P("%ls|%.2ls|%6ls|%-6ls|%lc|%3lc|%C|%S", wide, wide, wide, wide, 'x', 'y', 'z', wide);
  P("%lc|%ls", 0xdf85, wide);
  P("ab%lc", 0x100);
  P("ab%ls", odd);
  P("%.1ls", odd);
  P("%k|%d", 5);
  P("%y");
  P("%5.3w");
  P("abc%Q");
  P("%%%5.3w%d", 1);
  P("%d|%k|%d", 5, 6);
  P("%-5c|%v", 'c');
  host_record(snprintf(0, 0, "%.100000a|%.2147483000a", 1.5, 1.0));
  ERR = 0; host_record(snprintf(0, 0, "%.2147483646a", 1.0)); host_record(ERR);
  host_record(snprintf(0, 0, "%.100000La|%.100000Le|%.20000Lf|%#.90000Lg", 1.5L, 0.1L, 0x1p-16400L, 0.1L));
}
)";

// Makes the C source for the floating-point table by putting the quoted formats where the
// placeholder stands, so that the C loop and the C++ check share one list.
std::string float_cases() {
  std::string list;
  // The format is an argument here and not part of fmt's own pattern, so its characters go through
  // unchanged. The list ends in a comma, which a C initializer allows.
  for (const char* f : kFloatFormats) list += fmt::format("\"{}\", ", f);
  std::string source(kFloatCases);
  // 7 is the length of the placeholder FORMATS. The search respects case, so the array's own name,
  // formats, just before it does not match. If the placeholder is renamed in kFloatCases, find
  // returns npos and replace throws std::out_of_range, so the two have to change together.
  source.replace(source.find("FORMATS"), 7, list);
  return source;
}

// Reports where the two lists differ, with what naming the library the guest is held against. Its
// failures are not fatal: the caller goes on, so the floating-point test still reaches its glibc
// part after a mismatch with musl.
void expect_same(const std::vector<std::string>& guest, const std::vector<std::string>& native, std::string_view what) {
  // Equal lines up to the shorter end are not enough; this catches a side that stopped early or
  // printed extra lines at the end.
  EXPECT_EQ(guest.size(), native.size()) << what;
  size_t shown = 0;
  // Stops at the shorter list, so neither index runs past its end, and after 60 reports, since a
  // single lost line puts all that follow out of step.
  for (size_t i = 0; i < std::min(guest.size(), native.size()) && shown < 60; ++i)
    if (guest[i] != native[i]) {
      // The line before gives the context. In the floating-point table a text follows its own
      // return value, so a wrong text is shown together with the length that went with it.
      ADD_FAILURE() << what << " line " << i << ": guest `" << guest[i] << "`, native `" << native[i] << "`"
                    << (i > 0 ? " after `" + native[i - 1] + "`" : "");
      ++shown;
    }
}

// Returns true when why is still empty, so the caller passes a fresh string. Both tool sets are
// required, as each test in this suite compares with a musl build.
bool tools_ready(std::string& why) {
  if (!testing::guest_tools_available()) why = "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  else if (!platform::find_program("musl-gcc")) why = "musl-gcc missing (scripts/deps.sh installs musl-tools)";
  return why.empty();
}

TEST(LibcNumbersAgainstMusl, CaseTableGivesTheSameLines) {
  std::string why;
  if (!tools_ready(why)) GTEST_SKIP() << why;
  // The native side goes first, so a table that does not compile or run against musl is reported
  // before any guest code runs.
  auto native = testing::oracle_native_lines("libc-num", kNumberCases, "musl-gcc");
  ASSERT_TRUE(native) << native.error().text();
  auto guest = testing::oracle_guest_lines("libc-num", kNumberCases);
  ASSERT_TRUE(guest) << guest.error().text();
  // Guards against two short lists that happen to agree. In integers each of the 28 texts records
  // its index and nine values for each of eight bases, 73 lines, which makes 2044 before the atoi
  // lines. A native run that broke off early in that first group therefore fails here.
  EXPECT_GT(native->size(), 2000u);
  expect_same(*guest, *native, "musl");
}

// Compares one guest run with two libraries. musl has to agree on each line; glibc has to agree on
// each line except those of the %#g formats, where a small number of differences is accepted.
TEST(LibcNumbersAgainstMusl, FloatingPointFormatsMatchMuslAndGlibc) {
  std::string why;
  if (!tools_ready(why)) GTEST_SKIP() << why;
  // Built once and handed to all three runs, so they share the same formats and values. The random
  // values come from a fixed starting state in the table, so they repeat from run to run as well.
  const std::string cases = float_cases();
  auto guest = testing::oracle_guest_lines("libc-float", cases);
  ASSERT_TRUE(guest) << guest.error().text();
  auto musl = testing::oracle_native_lines("libc-float", cases, "musl-gcc");
  ASSERT_TRUE(musl) << musl.error().text();
  // 50 listed values and 60 generated ones make 110; with 35 formats and two lines for each call
  // that is 7700. The floor leaves room to drop some formats or values, but not to lose a third of
  // the output.
  EXPECT_GT(musl->size(), 5000u);
  expect_same(*guest, *musl, "musl");
  // glibc rounds %#g up to a new power of ten with the old exponent's
  // digit count (1.e+06 for 999999.5); every other line agrees.
  auto glibc = testing::oracle_native_lines("libc-float", cases, "gcc");
  ASSERT_TRUE(glibc) << glibc.error().text();
  // Has to be an ASSERT: the loop below walks the guest's length and reads glibc at the same
  // index, with no check of its own.
  ASSERT_EQ(glibc->size(), guest->size());
  const size_t formats = std::size(kFloatFormats);
  // Counts the exempt lines that really differ, not the lines that were exempt.
  size_t skipped = 0;
  for (size_t i = 0; i < guest->size(); ++i) {
    const std::string_view format = kFloatFormats[i / 2 % formats];
    // Picks out "%#.3g", "%#g" and "%#.10g". "%#.0f" and "%#.0e" have the flag but no g, so they
    // stay under the strict comparison.
    if (format.find('#') != std::string_view::npos && format.find('g') != std::string_view::npos) {
      // The comparison adds 1 for a difference and 0 otherwise. A text of another length also
      // changes the return value, so one such case can count twice.
      skipped += (*guest)[i] != (*glibc)[i];
      continue;
    }
    // Covers return values as well as texts, so a wrong length is caught even where the text is
    // right. Unlike expect_same it has no limit on the number of reports.
    EXPECT_EQ((*guest)[i], (*glibc)[i]) << "glibc line " << i << ", format " << format;
  }
  // Three formats over 110 values with two lines each leave 660 lines exempt. Holding the
  // differences below 20 means the exemption covers fewer than ten cases that differ in both text
  // and length, so a %#g that went wrong in general would still fail.
  EXPECT_LT(skipped, 20u);
}

// Covers reading and printing hexadecimal floats, long doubles, wide strings and conversions that
// are refused. Here P clears errno and records it with each result, so a refusal has to match musl
// in its return value, its errno and the text left in the buffer.
TEST(LibcNumbersAgainstMusl, HexadecimalLongDoubleAndOddFormats) {
  std::string why;
  if (!tools_ready(why)) GTEST_SKIP() << why;
  // Many of the texts sit on a rounding edge. 0x1p-1075 is exactly half the smallest subnormal and
  // goes to the even neighbour, zero, while 0x1.0000000000001p-1075 is just above half and goes up
  // to 0x1p-1074. The table also clears the sign of its NaN before printing it, because the sign
  // that inf - inf produces depends on the processor, and guest and host need not agree on it.
  auto native = testing::oracle_native_lines("libc-odd", kOddCases, "musl-gcc");
  ASSERT_TRUE(native) << native.error().text();
  auto guest = testing::oracle_guest_lines("libc-odd", kOddCases);
  ASSERT_TRUE(guest) << guest.error().text();
  // The 53 texts give nine lines each, 477 in all, and 17 values under 19 formats give three lines
  // each, 969. Passing 1200 therefore takes all of the first loop and most of the second, so a
  // native run that ended early does not pass as a short but equal list.
  EXPECT_GT(native->size(), 1200u);
  // The size check in here matters most for the end of the table, where the oversized precisions
  // stand: a guest that gave up on one of them would come out short.
  expect_same(*guest, *native, "musl");
}

}  // namespace
}  // namespace qv::boot
