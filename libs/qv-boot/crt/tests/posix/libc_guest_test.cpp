// The string handlers against musl: one table of cases as C, built once as
// guest code (freestanding, no builtins, so every call is an import the
// handlers serve) and once natively with musl-gcc; both print the same lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qv-platform/process.h"
#include "tests/support/guest/guest_reports.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

// Builds one C table into two programs and compares what they report. kDeclarations, kCases and
// one of two endings are joined in that order, since each part uses names from the part before it.
// The declarations stand in for headers and leave host_record undefined, so the ending settles
// where its values go: guest_lines collects them from the run's host log, libc_native_lines from
// the program's printed output. The test gets the native lines first, then the guest's, and
// expects equal lists, so adding, dropping or moving a case changes both sides together.
constexpr std::string_view kDeclarations = R"(
typedef unsigned long size_t;
typedef int wchar_t;
void *memcpy(void *, const void *, size_t);
void *memmove(void *, const void *, size_t);
void *memset(void *, int, size_t);
int memcmp(const void *, const void *, size_t);
int bcmp(const void *, const void *, size_t);
void *memchr(const void *, int, size_t);
wchar_t *wmemchr(const wchar_t *, wchar_t, size_t);
size_t strlen(const char *);
size_t strnlen(const char *, size_t);
int strcmp(const char *, const char *);
int strncmp(const char *, const char *, size_t);
int strcasecmp(const char *, const char *);
char *strcpy(char *, const char *);
char *strncpy(char *, const char *, size_t);
char *strcat(char *, const char *);
char *strncat(char *, const char *, size_t);
char *strchr(const char *, int);
char *strrchr(const char *, int);
char *strstr(const char *, const char *);
void host_record(long value);
)";

// Pointer results as offsets from their base (-1 for null), comparisons as
// signs except strcasecmp, whose value musl fixes; stores as 8-byte words.
constexpr std::string_view kCases = R"(
static char buf[64];
static char src[16] = {'x', 'y', 'z', 'w', 'v', 'u', 't', 's', 'r', 'q', 'p', 'o', 'n', 'm', 'l', 'k'};
static wchar_t wide[4] = {0x41, 0x141, -1, 7};

static long sign(int r) { return (r > 0) - (r < 0); }
static long at(const void *p, const void *base) { return p ? (const char *)p - (const char *)base : -1; }
static long word(const char *p) {
  unsigned long w = 0;
  for (int i = 7; i >= 0; --i) w = w << 8 | (unsigned char)p[i];
  return (long)w;
}
static void fill(void) { for (int i = 0; i < 64; ++i) buf[i] = (char)('A' + i % 26); }

static void run_cases(void) {
  /* overlaps */
  fill(); memmove(buf + 1, buf, 8); host_record(word(buf));
  fill(); memmove(buf, buf + 3, 8); host_record(word(buf));
  fill(); memcpy(buf + 16, buf, 8); host_record(word(buf + 16));
  fill(); memset(buf + 2, 0x130, 3); host_record(word(buf));
  /* compare signs */
  host_record(sign(memcmp("ab", "ac", 2)));
  host_record(sign(memcmp("ab", "ac", 1)));
  host_record(sign(memcmp("\x80", "\x01", 1)));
  host_record(bcmp("abc", "abd", 3) != 0);
  host_record(sign(strcmp("abc", "abd")));
  host_record(sign(strcmp("ab", "abc")));
  host_record(sign(strcmp("\xff", "a")));
  host_record(sign(strcmp("same", "same")));
  host_record(sign(strncmp("abc", "abd", 2)));
  host_record(sign(strncmp("ab", "abc", 3)));
  host_record(sign(strncmp("b", "a", 0)));
  /* strcasecmp value */
  host_record(strcasecmp("ABC", "abc"));
  host_record(strcasecmp("a", "b"));
  host_record(strcasecmp("[", "Z"));
  host_record(strcasecmp("Hello", "hELLo!"));
  host_record(strcasecmp("\xc4", "\xe4"));
  /* lengths and searches */
  host_record(strlen("hello"));
  host_record(strlen(""));
  host_record(strnlen("abcdefghij", 4));
  host_record(strnlen("abcdefghij", 0));
  host_record(strnlen("abc", 40));
  const char *h = "xabab";
  host_record(at(strstr(h, ""), h));
  host_record(at(strstr(h, "bab"), h));
  host_record(at(strstr("ab", "abc"), "ab"));
  host_record(at(strchr(h, 'b'), h));
  host_record(at(strrchr(h, 'b'), h));
  host_record(at(strchr(h, 0), h));
  host_record(at(strrchr(h, 0), h));
  host_record(at(strchr(h, 0x162), h));
  host_record(at(strchr(h, 'q'), h));
  host_record(at(memchr(h, 0x161, 5), h));
  host_record(at(memchr(h, 'q', 5), h));
  host_record(at(wmemchr(wide, 0x41, 4), wide));
  host_record(at(wmemchr(wide, 0x141, 4), wide));
  host_record(at(wmemchr(wide, 7, 3), wide));
  host_record(at(wmemchr(wide, -1, 4), wide));
  /* copies: strncpy padding and cutting */
  fill(); strcpy(buf, "ab"); host_record(word(buf));
  fill(); strncpy(buf, "ab", 5); host_record(word(buf));
  fill(); strncpy(buf, "abcdef", 3); host_record(word(buf));
  fill(); strncpy(buf, "ab", 0); host_record(word(buf));
  /* appends: strncat with and without a terminator within n */
  fill(); buf[2] = 0; strcat(buf, "xy"); host_record(word(buf));
  fill(); buf[1] = 0; strncat(buf, "xyz", 2); host_record(word(buf));
  fill(); buf[1] = 0; strncat(buf, src, 3); host_record(word(buf));
  fill(); buf[1] = 0; strncat(buf, "x", 5); host_record(word(buf));
  fill(); buf[0] = 0; strncat(buf, src, 0); host_record(word(buf));
  host_record(at(strcat(buf, ""), buf));
}
)";

// Defines no host_record, so the guest's calls to it stay an import, which guest_lines serves.
// run_cases is static, so this entry has to sit in the same source text, after kCases.
constexpr std::string_view kLibcGuestEntry = R"(
__attribute__((section(".text.qv_entry"))) void nnMain(void) { run_cases(); }
)";

// Here host_record prints one decimal number and a newline per call. That layout has to match the
// text log_value puts in the host log, because the two lists are compared as strings.
constexpr std::string_view kLibcNativeMain = R"(
int printf(const char *, ...);
void host_record(long value) { printf("%ld\n", value); }
int main(void) { run_cases(); return 0; }
)";

Result<std::vector<std::string>> guest_lines() {
  const std::string source = fmt::format("{}{}{}", kDeclarations, kCases, kLibcGuestEntry);
  // Without -fno-builtin the compiler may work out a call itself, such as strlen("hello") as 5,
  // and the handler would never be reached.
  auto program = QV_TRY(testing::GuestProgram::load("libc-cases", source, {.cflags = {"-fno-builtin"}}));
  program.serve("host_record", testing::log_value, "logs the value");
  RunOptions options = testing::module_entry_options();
  // Bounds the run, so that a guest stuck in a loop ends with a stop instead of hanging the test.
  options.step_budget = 10'000'000;
  auto report = QV_TRY(program.run(options));
  // A run can hand back a report and still have ended before run_cases returned. Its log would
  // then be a cut-off table, so this turns it into an error that carries the stop reason.
  if (!testing::entry_returned(report)) return fail("guest run stopped: {}", stop_reason_text(report.stop));
  return report.host_log;
}

// Needs dir to exist already; the caller creates it and removes it. A failed write, compile or run
// comes back as the error.
Result<std::vector<std::string>> libc_native_lines(const std::filesystem::path& dir) {
  const auto c_file = dir / "cases.c";
  QV_TRY(write_file_atomic(c_file, fmt::format("{}{}{}", kDeclarations, kCases, kLibcNativeMain)));
  const auto program = dir / "cases";
  // -fno-builtin matters on this side too: at -O2 the compiler could otherwise answer a case in
  // musl's place.
  QV_TRY(testing::detail::run_tool({"musl-gcc", "-O2", "-fno-builtin", "-w", c_file.string(), "-o", program.string()}));
  return testing::split_lines(QV_TRY(testing::detail::run_tool({program.string()})));
}

TEST(LibcAgainstMusl, CaseTableGivesTheSameLines) {
  if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  if (!platform::find_program("musl-gcc")) GTEST_SKIP() << "musl-gcc missing (scripts/deps.sh installs musl-tools)";
  // The process id gives each running test process its own directory, so one cannot delete
  // another's files.
  const auto dir = std::filesystem::path(QV_BINARY_DIR) / "qv-boot-guest" / fmt::format("libc-native.{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto native = libc_native_lines(dir);
  // Comes before the assertion because ASSERT_TRUE leaves the test on failure, which would leave
  // the directory behind.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(native) << native.error().text();
  auto guest = guest_lines();
  ASSERT_TRUE(guest) << guest.error().text();
  // Two empty lists would compare equal, so the count is fixed: 4 overlaps, 11 compare signs, 5
  // strcasecmp values, 20 lengths and searches, 10 copies and appends. A new case has to raise it.
  EXPECT_EQ(native->size(), 50u);
  // Searches compare as byte offsets: wmemchr for 0x141 finds element 1 and records 4, while the
  // search for 7 within 3 elements misses element 3 and records -1.
  EXPECT_EQ(*guest, *native);
}

}  // namespace
}  // namespace qv::boot
