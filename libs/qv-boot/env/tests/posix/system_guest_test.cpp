// The environment handlers under real guest code: one C program calls the
// oe, account, time, diag, play report and movie imports through the real
// registry and prints what it got through svc 0x27, with the launcher's
// settings of each run. The waits and the stops are seen as the run ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-boot/env/system.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/os/guest_clock.h"
#include "tests/support/guest/guest_run.h"

namespace qv::boot {
namespace {

// Each void function without arguments is an entry that a test picks by name, and what it prints
// through say and say_bytes is compared literally, so labels and order are part of the tests.
// Numbers are printed as signed decimals, floats as their bit pattern (1.0 is 1065353216), and
// bytes as lower-case hex in memory order. Buffers are often filled with a marker first, so bytes
// the handler fails to write show up. host_send_message is no platform import; the test serves it.
constexpr std::string_view kSystemProgram = R"(
typedef unsigned long u64;
typedef unsigned char u8;

extern u64 oe_language(void) __asm__("_ZN2nn2oe18GetDesiredLanguageEv");
extern void oe_display_version(char*) __asm__("_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE");
extern u64 oe_pop_message(void) __asm__("_ZN2nn2oe22PopNotificationMessageEv");
extern u64 oe_active_time(void) __asm__("_ZN2nn2oe25GetProgramTotalActiveTimeEv");
extern void oe_get_volume(float*, float*) __asm__("_ZN2nn2oe24GetExpectedVolumeBalanceEPfS1_");
extern void oe_set_volume(float, float) __asm__("_ZN2nn2oe24SetExpectedVolumeBalanceEff");
extern void oe_set_extended(int) __asm__("_ZN2nn2oe38SetUserInactivityDetectionTimeExtendedEb");
extern void oe_set_extended_unsafe(int) __asm__("_ZN2nn2oe44SetUserInactivityDetectionTimeExtendedUnsafeEb");
extern int oe_is_extended(void) __asm__("_ZN2nn2oe37IsUserInactivityDetectionTimeExtendedEv");
extern int account_open(u8*) __asm__("_ZN2nn7account22TryOpenPreselectedUserEPNS0_10UserHandleE");
extern void account_user_id(u8*, const u8*) __asm__("_ZN2nn7account9GetUserIdEPNS0_3UidERKNS0_10UserHandleE");
extern void account_last_user(u8*) __asm__("_ZN2nn7account17GetLastOpenedUserEPNS0_3UidE");
extern void time_now(long*) __asm__("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE");
extern void time_calendar(u8*, u8*, const long*)
    __asm__("_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE");
extern void diag_abort_result(const unsigned*) __asm__("_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE");
extern void diag_abort(void) __asm__("_ZN2nn4diag6detail9AbortImplEv");
extern int diag_not_null(u64) __asm__("_ZN2nn4diag6detail11NotNullImplEm");
extern void report_construct(void*) __asm__("_ZN2nn5prepo10PlayReportC1Ev");
extern void report_add_long(void*, const char*, long) __asm__("_ZN2nn5prepo10PlayReport3AddEPKcl");
extern void report_add_bool(void*, const char*, int) __asm__("_ZN2nn5prepo10PlayReport3AddEPKcb");
extern void report_add_text(void*, const char*, const char*) __asm__("_ZN2nn5prepo10PlayReport3AddEPKcS3_");
extern int report_count(const void*) __asm__("_ZNK2nn5prepo10PlayReport8GetCountEv");
extern void report_clear(void*) __asm__("_ZN2nn5prepo10PlayReport5ClearEv");
extern void report_save(void*) __asm__("_ZN2nn5prepo10PlayReport4SaveEv");
extern void struct_add_long(void*, const char*, long) __asm__("_ZN2nn5prepo6Struct3AddEPKcl");
extern void report_add_struct(void*, const char*, const void*) __asm__("_ZN2nn5prepo6Struct3AddEPKcRKS1_");
extern unsigned movie_set_uri(void*, const char*, int) __asm__("_ZN2nn5movie14MediaExtractor11SetUriMediaEPKci");
extern void host_send_message(u64);

typedef unsigned long pthread_t;
int pthread_create(pthread_t*, const void*, void* (*)(void*), void*);
extern void wait_thread(pthread_t) __asm__("_ZN2nn2os10WaitThreadEPNS0_10ThreadTypeE");

static void emit(const char* text, u64 length) {
  register const char* x0 __asm__("x0") = text;
  register u64 x1 __asm__("x1") = length;
  __asm__ volatile("svc #0x27" : "+r"(x0) : "r"(x1) : "memory");
}
static u64 ticks(void) {
  u64 t;
  __asm__ volatile("mrs %0, cntvct_el0" : "=r"(t));
  return t;
}

/* "label value" in decimal, or the bytes in hex. */
static void say(const char* label, long value) {
  char line[80];
  int n = 0;
  while (*label) line[n++] = *label++;
  line[n++] = ' ';
  unsigned long v = (unsigned long)value;
  if (value < 0) { line[n++] = '-'; v = -v; }
  char digits[20];
  int d = 0;
  do { digits[d++] = (char)('0' + v % 10); v /= 10; } while (v);
  while (d) line[n++] = digits[--d];
  emit(line, (u64)n);
}
static void say_bytes(const char* label, const void* bytes, int count) {
  char line[96];
  int n = 0;
  while (*label) line[n++] = *label++;
  line[n++] = ' ';
  for (int i = 0; i < count; ++i) {
    u8 b = ((const u8*)bytes)[i];
    line[n++] = "0123456789abcdef"[b >> 4];
    line[n++] = "0123456789abcdef"[b & 15];
  }
  emit(line, (u64)n);
}
static unsigned bits(float f) {
  union { float f; unsigned u; } v = {f};
  return v.u;
}

void environment(void) {
  u64 language = oe_language();
  say_bytes("language", &language, 8);
  float main_volume = 0, applet = 0;
  oe_get_volume(&main_volume, &applet);
  say("volume", (long)bits(main_volume));
  say("volume", (long)bits(applet));
  oe_set_volume(0.5f, 2.0f);
  oe_get_volume(&main_volume, &applet);
  say("volume", (long)bits(main_volume));
  say("volume", (long)bits(applet));
  say("extended", oe_is_extended());
  oe_set_extended(3);
  say("extended", oe_is_extended());
  oe_set_extended_unsafe(2);
  say("extended", oe_is_extended());
  oe_set_extended_unsafe(1);
  say("extended", oe_is_extended());

  u8 handle[24], uid[16], last[16];
  say("open", account_open(handle));
  say_bytes("handle", handle + 16, 8);
  account_user_id(uid, handle);
  account_last_user(last);
  say_bytes("uid", uid, 16);
  say_bytes("last", last, 16);
  say("not-null", diag_not_null(0x1000));
  say("not-null", diag_not_null(0));
}

/* Set then Get over random f32 bits: every number comes back bit for bit, a NaN as a NaN. */
void volume_bits(void) {
  u64 state = 0x2545f4914f6cdd1dul;
  long mismatches = 0, nans = 0;
  for (int i = 0; i < 3000; ++i) {
    state ^= state << 13; state ^= state >> 7; state ^= state << 17;
    union { unsigned u; float f; } a = {(unsigned)state}, b = {(unsigned)(state >> 32)}, ga, gb;
    oe_set_volume(a.f, b.f);
    oe_get_volume(&ga.f, &gb.f);
    if ((a.u & 0x7fffffffu) > 0x7f800000u) {
      ++nans;
      mismatches += (ga.u & 0x7fffffffu) <= 0x7f800000u;
    } else {
      mismatches += ga.u != a.u;
    }
    if ((b.u & 0x7fffffffu) > 0x7f800000u) mismatches += (gb.u & 0x7fffffffu) <= 0x7f800000u;
    else mismatches += gb.u != b.u;
  }
  say("mismatches", mismatches);
  say("nans", nans > 0);
}

void display_version(void) {
  char version[16] = "untouched-bytes";
  oe_display_version(version);
  say_bytes("version", version, 16);
}

void calendar(void) {
  static const long seconds[] = {0, -1, 951782400, 253402300799};
  for (int i = 0; i < 4; ++i) {
    u8 time[8], info[24];
    for (int j = 0; j < 24; ++j) info[j] = 0xee;
    time_calendar(time, info, &seconds[i]);
    say_bytes("time", time, 8);
    say_bytes("info", info, 24);
  }
  u8 time[8];
  time_calendar(time, 0, &seconds[2]);
  say_bytes("time", time, 8);
}

void clocks(void) {
  long now = 0;
  time_now(&now);
  say("now", now);
  u64 before = ticks();
  u64 active = oe_active_time();
  u64 after = ticks();
  say("active", (long)active);
  say("before", (long)before);
  say("after", (long)after);
}

void messages(void) {
  say("message", (long)oe_pop_message());
  say("again", (long)oe_pop_message());
}

static volatile long woke = -1;
static void* waiter(void* unused) {
  (void)unused;
  woke = (long)oe_pop_message();
  return 0;
}
void message_to_a_waiter(void) {
  pthread_t thread;
  pthread_create(&thread, 0, waiter, 0);
  /* Let the waiter park first: yield once through svc 0xb. */
  register long x0 __asm__("x0") = 0;
  __asm__ volatile("svc #0xb" : "+r"(x0) : : "memory");
  say("before", woke);
  host_send_message(42);
  wait_thread(thread);
  say("woke", woke);
}

void reports(void) {
  static u64 report[16], inner[16], array[16];
  report_construct(report);
  say("count", report_count(report));
  report_add_long(report, "a", 1);
  report_add_bool(report, "b", 1);
  report_add_text(report, "c", "x");
  say("count", report_count(report));
  struct_add_long(inner, "d", 2);
  report_add_struct(inner, "e", array);
  say("count", report_count(report));
  say("inner", report_count(inner));
  report_save(report);
  say("saved", report_count(report));
  report_clear(report);
  say("cleared", report_count(report));
  say("unseen", report_count(array));
}

static char uri[1100];
void movie(void) {
  static u64 extractor[8];
  for (int i = 0; i < 1023; ++i) uri[i] = (char)('a' + i % 26);
  uri[1023] = 0;
  say("result", movie_set_uri(extractor, uri, 0));
  for (int i = 0; i < 1100; ++i) uri[i] = 'z';
  say("result", movie_set_uri(extractor, uri, 0));
  const char odd[] = "rom:/m\n.mp4\x1b[2J\t\xff";
  say("result", movie_set_uri(extractor, odd, 0));
  say("result", movie_set_uri(extractor, (const char*)0x7fff00000000ul, 0));
}

void abort_with_code(void) {
  static const unsigned code = 0x2A8;
  diag_abort_result(&code);
}
void abort_without_code(void) { diag_abort_result(0); }
void abort_outside(void) { diag_abort_result((const unsigned*)0x7fff00000000ul); }
void abort_plain(void) {
  register long x0 __asm__("x0") = 0x1000; /* not an argument of this overload */
  __asm__ volatile("" : "+r"(x0));
  diag_abort();
}
void calendar_outside(void) {
  u8 time[8];
  time_calendar(time, 0, (const long*)0x7fff00000000ul);
}
void calendar_far(void) {
  static const long far = 0x7fffffffffffffffl;
  u8 time[8];
  time_calendar(time, 0, &far);
}
)";

// The test's stand-in for the launcher: puts a message while the run goes.
void send_message(HleResult& result, lift::Interpreter& interp) {
  // Settings are text, so the guest's 42 is stored as "42" under the same key that the launcher's
  // settings use in the message tests. An earlier message that was not taken yet is replaced.
  host(interp).settings.insert_or_assign("pending_message", fmt::format("{}", interp.cpu.x[0]));
  result = HleResult::Ok{0};
}

// What the tests look at after a run. The guest's own output and the handlers' log lines are kept
// apart, so a test can compare either one exactly.
struct SystemGuestRun {
  Stop stop;
  std::vector<std::string> lines;  // debug lines without their mark
  std::vector<std::string> log;    // every other host log line
  LauncherSettings settings;
};

// Each call loads the program anew and starts it at the named entry, so no guest state or setting
// carries over between cases. Errors from loading, from the entry's options or from the run come
// back through QV_TRY; a guest that stops early is a normal result, to be checked through stop.
Result<SystemGuestRun> run_guest(std::string_view entry, LauncherSettings settings = {}) {
  auto program = QV_TRY(testing::GuestProgram::load("system", kSystemProgram));
  program.serve("host_send_message", send_message, "the launcher sends an applet message");
  RunOptions options = QV_TRY(program.options(entry));
  // Bounds the run, so a guest that loops forever still ends the test.
  options.step_budget = 10'000'000;
  options.heap_bytes = 0x400000;
  options.settings = std::move(settings);
  const RunReport report = QV_TRY(program.run(options));
  return SystemGuestRun{report.stop, testing::log_after(report, "debug: "), testing::log_without(report, {"debug: "}), {}};
}

// A host fault is written as the import's mangled name, a colon and the message, so a comparison
// also checks which call stopped the run. Other stops use the common text.
std::string stop_text(const SystemGuestRun& run) {
  if (const auto* fault = std::get_if<stops::HostFault>(&run.stop)) return fault->import + ": " + fault->message;
  return stop_reason_text(run.stop);
}

// Tests that run guest code derive from this fixture; a skip in SetUp also keeps the test body
// from running.
class SystemGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::guest_tools_available()) GTEST_SKIP() << "clang-14, ld.lld-14 or llvm-readelf-14 missing";
  }
};

// Two lower-case digits per byte with no separator, the same form that the guest's say_bytes
// prints, so the results can be compared as text.
std::string hex(std::span<const uint8_t> bytes) { return fmt::format("{:02x}", fmt::join(bytes, "")); }

// The first case has no settings and shows the defaults: "en-US", both volumes at 1.0 and the user
// "Player". In the second, "pt-BR-long" is cut to seven bytes and a zero, 0.25 is read as
// 1048576000, and "loud" is no number, so that volume stays at 1.0. The text "TRUE" leaves the
// extended flag at 0. The guest then passes 3, 2 and 1 as the flag and reads back 1, 0 and 1, so
// only the lowest bit counts.
TEST_F(SystemGuest, EnvironmentFromTheSettingsOrTheirDefaults) {
  // The expected ids come from the same local_user_id function by name, so the test checks which
  // name is used, not how an id is made from it.
  const auto player = hex(local_user_id("Player"));
  const auto ada = hex(local_user_id("Ada"));
  struct Case {
    LauncherSettings settings;
    std::vector<std::string> lines;
  } cases[] = {
      {{},
       {"language 656e2d5553000000", "volume 1065353216", "volume 1065353216", "volume 1056964608", "volume 1073741824",
        "extended 0", "extended 1", "extended 0", "extended 1", "open 1", "handle 01000000e3000000", "uid " + player,
        "last " + player, "not-null 1", "not-null 0"}},
      {{{"language", "pt-BR-long"}, {"volume_main", "0.25"}, {"volume_applet", "loud"}, {"user_name", "Ada"},
        {"inactivity_extended", "TRUE"}},
       {"language 70742d42522d6c00", "volume 1048576000", "volume 1065353216", "volume 1056964608", "volume 1073741824",
        "extended 0", "extended 1", "extended 0", "extended 1", "open 1", "handle 01000000e3000000", "uid " + ada,
        "last " + ada, "not-null 1", "not-null 0"}},
  };
  for (const auto& c : cases) {
    auto run = run_guest("environment", c.settings);
    ASSERT_TRUE(run) << run.error().text();
    // Reaching the end of the entry shows that none of the calls stopped the run, even those given
    // odd settings.
    EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
    EXPECT_EQ(run->lines, c.lines);
  }
}

// The guest draws 3000 pairs from a generator with a fixed seed, so each run tests the same bits.
// A NaN only has to come back as some NaN, while other values must match bit for bit, which also
// covers -0 and infinities should they come up.
TEST_F(SystemGuest, RandomVolumeBitsSurviveSetThenGet) {
  auto run = run_guest("volume_bits");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  // "nans 1" is the result of a comparison, not a count: it says that at least one NaN was drawn,
  // so the NaN branch was really tested.
  EXPECT_EQ(run->lines, (std::vector<std::string>{"mismatches 0", "nans 1"}));
}

// The guest's 16-byte buffer starts out holding "untouched-bytes", so the zeros expected after a
// short version prove that the handler fills the rest of the buffer too. Of the 18 characters in
// "0123456789abcdefgh", 15 are kept, up to the e (65), and the last byte is the terminator.
TEST_F(SystemGuest, DisplayVersionCutToFifteenBytesOrTheRunStops) {
  struct Case {
    std::optional<std::string> version;
    const char* line;
  } cases[] = {
      {"1.2.3", "version 312e322e330000000000000000000000"},
      {"0123456789abcdefgh", "version 30313233343536373839616263646500"},
      {"", "version 00000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    auto run = run_guest("display_version", {{"display_version", *c.version}});
    ASSERT_TRUE(run) << run.error().text();
    EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
    EXPECT_EQ(run->lines, std::vector<std::string>{c.line}) << *c.version;
  }
  // Without the setting there is no default to fall back on, so the call stops the run with a
  // message.
  auto absent = run_guest("display_version");
  ASSERT_TRUE(absent) << absent.error().text();
  EXPECT_EQ(stop_text(*absent),
            "_ZN2nn2oe17GetDisplayVersionEPNS0_14DisplayVersionE: GetDisplayVersion: the launcher did not supply "
            "control.nacp, so the version is unknown");
  // No output means the call did not return to the guest, which would have printed the buffer
  // next.
  EXPECT_TRUE(absent->lines.empty());
}

// The inputs are the epoch, the second before it, a leap day and the last second of the year 9999.
// For -1 the result is 31 December 1969, 23:59:59: year 1969 is 0x07b1, stored as b107, and the
// day of the year is 364 (6c01), counted from 0. Days of the week count from Sunday as 0, so the
// epoch, a Thursday, gives 4. The info buffer is filled with 0xee beforehand, so its padding is
// checked as well. The last line comes from a call with a null info pointer, which must still
// write the time.
TEST_F(SystemGuest, CalendarTimeAndItsAdditionalInfo) {
  auto run = run_guest("calendar");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  // year (i16), month, day, hour, minute, second, 0; day of week, day of year, "UTC", no DST, offset 0.
  const std::string utc = "5554430000000000" "00000000" "00000000";
  EXPECT_EQ(run->lines, (std::vector<std::string>{
                            "time b207010100000000", "info 04000000" "00000000" + utc,
                            "time b1070c1f173b3b00", "info 03000000" "6c010000" + utc,
                            "time d007021d00000000", "info 02000000" "3b000000" + utc,
                            "time 0f270c1f173b3b00", "info 05000000" "6c010000" + utc,
                            "time d007021d00000000",
                        }));
}

TEST_F(SystemGuest, ClocksReadTheHostWallClockAndTheGuestTick) {
  // The guest's time is in whole seconds, so reading the host clock before and after the run gives
  // bounds that hold even if a second passes meanwhile.
  const auto before = static_cast<long>(std::time(nullptr));
  auto run = run_guest("clocks");
  const auto after = static_cast<long>(std::time(nullptr));
  ASSERT_TRUE(run) << run.error().text();
  // Stops here if the guest printed less than expected, as the lines are indexed below.
  ASSERT_EQ(run->lines.size(), 4u) << stop_text(*run);
  // The offsets skip the label and its space: 4 for "now ", 7 for "active " and "before ", 6 for
  // "after ".
  const long now = std::stol(run->lines[0].substr(4));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  // The active time is the guest tick's, between the ticks read around it, in whole ticks.
  const uint64_t active = std::stoull(run->lines[1].substr(7));
  const uint64_t tick_before = std::stoull(run->lines[2].substr(7));
  const uint64_t tick_after = std::stoull(run->lines[3].substr(6));
  // Both bounds go through program_active_ns, the same conversion from tick to active time, so
  // rounding cannot push the value outside them.
  EXPECT_GE(active, program_active_ns(tick_before));
  EXPECT_LE(active, program_active_ns(tick_after));
  // Finds the tick count that the active time came from. Turning nanoseconds into ticks may drop a
  // fraction and land one tick too low; the comparison then yields true and adds 1. If neither
  // count converts back to the exact value, the time was not a whole number of ticks and the next
  // check fails.
  const uint64_t ticks = ns_to_ticks(active) + (ticks_to_ns(ns_to_ticks(active)) != active);
  EXPECT_EQ(ticks_to_ns(ticks), active) << "a whole number of ticks";
}

// Each case sets one message text before the run. Digits with an optional plus sign are read as a
// number, while "-1", "1x" or a leading space give 0 and do not block the call. The largest 64-bit
// value, 18446744073709551615, passes and is printed as -1 because say is signed; one more
// overflows and gives 0.
TEST_F(SystemGuest, PendingMessagesAreTakenOnceAndALoneWaiterDeadlocks) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"+7", "message 7"},      {"7", "message 7"},  {"-1", "message 0"}, {"", "message 0"},
      {"+", "message 0"},       {"1x", "message 0"}, {" 5", "message 0"}, {"18446744073709551615", "message -1"},
      {"18446744073709551616", "message 0"},
  };
  for (const auto& c : cases) {
    auto run = run_guest("messages", {{"pending_message", c.text}});
    ASSERT_TRUE(run) << run.error().text();
    // The message is gone, so the second call parks the only thread.
    EXPECT_EQ(run->lines, std::vector<std::string>{c.line}) << c.text;
    // The run must end in a deadlock and not in a returned entry: even a text that reads as 0 uses
    // up the message, and no other thread could send a new one.
    ASSERT_TRUE(std::holds_alternative<stops::Deadlock>(run->stop)) << stop_text(*run);
    // Only the end of the text is compared, which names the import the thread waits in.
    EXPECT_TRUE(std::get<stops::Deadlock>(run->stop).waits.ends_with(" in _ZN2nn2oe22PopNotificationMessageEv"))
        << std::get<stops::Deadlock>(run->stop).waits;
  }
}

// The guest starts a second thread that asks for a message and yields once so that it can park.
// "before -1" shows that the waiter had not returned yet. Then send_message puts 42 into the
// settings, the main thread waits for the other one to finish, and "woke 42" shows that the parked
// call noticed the new setting.
TEST_F(SystemGuest, AWaiterWakesWhenTheLauncherSendsAMessage) {
  auto run = run_guest("message_to_a_waiter");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  EXPECT_EQ(run->lines, (std::vector<std::string>{"before -1", "woke 42"}));
}

// Fields count per object. Adding "d" and "e" to inner leaves the report at 3 and brings inner to
// 2, where the nested struct counts as one field whatever it holds. Saving keeps the fields,
// clearing drops them. The last object was only passed as a value and never had a field added, so
// it counts 0. Neither it nor inner is constructed first; both start as zeroed static memory.
TEST_F(SystemGuest, PlayReportsCountTheFieldsOfEachObject) {
  auto run = run_guest("reports");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  EXPECT_EQ(run->lines, (std::vector<std::string>{"count 0", "count 3", "count 3", "inner 2", "saved 3", "cleared 0",
                                                  "unseen 0"}));
}

// The guest passes four URIs, and each gets the same result and one log line. The first, 1023
// characters and a terminator, is logged whole; the second, 1100 bytes without a terminator in the
// buffer, is logged as empty, as is the address outside guest memory. None of them may stop the
// run.
TEST_F(SystemGuest, MediaIsUnsupportedAndItsUriLoggedOnOneLine) {
  auto run = run_guest("movie");
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stop, Stop(stops::EntryReturned{})) << stop_text(*run);
  EXPECT_EQ(run->lines, std::vector<std::string>(4, "result 586"));
  // Repeats the guest's own loop to get the same 1023 characters.
  std::string alphabet;
  for (int i = 0; i < 1023; ++i) alphabet += static_cast<char>('a' + i % 26);
  constexpr std::string_view kLine = "movie: {} cannot be played yet; reported as unsupported media";
  // The third line must show the newline, escape and tab as visible escape sequences and the byte
  // 0xff, which is not valid UTF-8, as the replacement character. A URI from the game can
  // therefore neither break the log line nor send control codes to a terminal.
  EXPECT_EQ(run->log, (std::vector<std::string>{
                          fmt::format(fmt::runtime(kLine), alphabet),
                          fmt::format(fmt::runtime(kLine), ""),
                          fmt::format(fmt::runtime(kLine), "rom:/m\\n.mp4\\x1b[2J\\t\uFFFD"),
                          fmt::format(fmt::runtime(kLine), ""),
                      }));
}

// The code 0x2a8 is 680: the low nine bits give module 168, and 680 shifted right by nine gives
// description 1. A null or unreadable Result pointer still ends as a plain abort, so the abort is
// not hidden behind a memory fault. abort_plain puts 0x1000 into x0 to show that the overload
// without arguments does not read it. The calendar call, by contrast, reports its unreadable
// address, and it refuses a year that does not fit the 16-bit field.
TEST_F(SystemGuest, StopTexts) {
  struct Case {
    const char* entry;
    const char* text;
  } cases[] = {
      {"abort_with_code",
       "_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE: the game aborted with nn::Result 0x2a8 (module 168, description 1); "
       "its last host calls are in the report"},
      {"abort_without_code",
       "_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE: the game aborted; its last host calls are in the report"},
      {"abort_outside",
       "_ZN2nn4diag6detail9AbortImplEPKNS_6ResultE: the game aborted; its last host calls are in the report"},
      {"abort_plain", "_ZN2nn4diag6detail9AbortImplEv: the game aborted; its last host calls are in the report"},
      {"calendar_outside",
       "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE: host read "
       "of 8 bytes at 0x7fff00000000 is outside guest memory"},
      {"calendar_far",
       "_ZN2nn4time14ToCalendarTimeEPNS0_12CalendarTimeEPNS0_22CalendarAdditionalInfoERKNS0_9PosixTimeE: "
       "ToCalendarTime: 9223372036854775807 seconds since 1970 fall in the year 292277026596, which CalendarTime "
       "cannot hold"},
  };
  for (const auto& c : cases) {
    auto run = run_guest(c.entry);
    ASSERT_TRUE(run) << run.error().text();
    // The whole text is compared, including the import's name, so a change of wording in a handler
    // has to be made here too.
    EXPECT_EQ(stop_text(*run), c.text) << c.entry;
  }
}

}  // namespace
}  // namespace qv::boot
