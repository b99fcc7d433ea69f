// last-boot.json: every stop kind and every list as python3 writes the same
// JSON, guest texts that are not UTF-8, and the file replaced whole.

#include <gtest/gtest.h>

#include "apps/tarnwick/gamedata/tests/posix/python_json.h"
#include "qv-core/utf8.h"
#include "tarnwick/gamedata/boot_report.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tarnwick;
using namespace qv::boot;
using namespace qv::boot::stops;
namespace fs = std::filesystem;

// Fills the lists with values that are hard to write, so that each test varies just the stop or a
// few texts. Three lists stay empty on purpose, because an empty list has a layout of its own,
// "[]" on the key's line.
RunReport full_report(Stop stop) {
  RunReport r;
  r.module = "main";
  r.entry = 0x40;
  r.steps = 18446744073709551615ull;  // u64 exactly, not through a double
  r.dispatches = 31;
  r.max_depth = 4294967295u;
  r.stop = std::move(stop);
  r.trace = {"call 0x40 -> 0x80", "ret 0x80 -> 0x44"};
  r.hot = {{0x40, 2, 30}, {0x80, 1, 7}};
  // The second number lies far above 2^53, where a double can no longer hold each integer, so a
  // detour through floating point would change its last digits.
  r.externals = {{0x44, 0xFFFFFFFFFFFFFFFC, "return"}};
  r.import_calls = {{"nnosInitialize", 1, 0x48}};
  r.phases = {"nninitStartup", "nnMain"};
  r.phase = "nnMain";
  // One line with a tab, quotes, a backslash, a control byte and a two-byte UTF-8 letter, so the
  // escaping of each is compared with Python's.
  r.host_log = {"tab\there, \"quoted\", back\\slash, \x01 and caf\xc3\xa9"};
  r.proc_slots = {{0x1000, "nvnDeviceInitialize"}, {0x1010, "nvnQueueFinish"}};
  return r;  // recent, thread_states and resolved stay empty
}

TEST(BootReportFile, EveryStopKindAsPythonWritesIt) {
  if (!test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // LeftText stands here twice because its segment and word are optional: once both are absent and
  // must become null, once both are set.
  const Stop kinds[] = {
      EntryReturned{},
      LeftText{0x1000, 0xffc, std::nullopt, std::nullopt},
      LeftText{0x2000, 0x10, "rodata", 0x1f},
      Unsupported{0x44, 0xFFFFFFFF},
      Fault{0x48, "read of 8 bytes at 0x10 outside guest memory"},
      Halted{0x4c, "brk #0x1"},
      StepBudget{},
      DispatchBudget{},
      Deadlock{"thread 1 waits on mutex 0x2000"},
      AllThreadsExited{},
      Cancelled{},
      SpinLimit{0x50},
      Blocked{"nnMissing", 0x3000, 0x54, {1, 2, 3, 4, 5, 6, 7, 18446744073709551615ull}},
      HostFault{"nvnQueueFinish", 0x58, "bad queue"},
  };
  std::vector<std::string> texts;
  for (const Stop& stop : kinds) {
    auto text = boot_report_text(full_report(stop));
    ASSERT_TRUE(text) << stop_kind_name(stop) << ": " << text.error().text();
    texts.push_back(std::move(*text));
  }
  // The texts go to Python in one call and must come back byte for byte the same, which covers
  // escapes, number forms, indentation and line breaks together.
  EXPECT_EQ(test::python_pretty(texts), texts);

  // The layout's fixed points: the first key, nesting by two spaces, null, the pairs, no final line break.
  auto left = boot_report_text(full_report(LeftText{0x1000, 0xffc, std::nullopt, std::nullopt}));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->starts_with("{\n  \"module\": \"main\",\n  \"entry\": 64,\n")) << *left;
  // Addresses are written as decimal numbers: 0x1000 is 4096 and 0xffc is 4092.
  EXPECT_NE(left->find("\n  \"stop\": {\n    \"kind\": \"left_text\",\n    \"pc\": 4096,\n    \"from\": 4092,\n"
                       "    \"segment\": null,\n    \"word\": null\n  },\n"),
            std::string::npos)
      << *left;
  EXPECT_NE(left->find("\n  \"recent\": [],\n"), std::string::npos);
  EXPECT_TRUE(left->ends_with("\n  \"proc_slots\": [\n    [\n      4096,\n      \"nvnDeviceInitialize\"\n    ],\n"
                              "    [\n      4112,\n      \"nvnQueueFinish\"\n    ]\n  ]\n}"))
      << *left;
  auto blocked = boot_report_text(full_report(Blocked{"nnMissing", 0x3000, 0x54, {1, 2, 3, 4, 5, 6, 7, 8}}));
  ASSERT_TRUE(blocked);
  EXPECT_NE(blocked->find("\"args\": [\n      1,\n      2,\n"), std::string::npos) << *blocked;
}

TEST(BootReportFile, GuestTextsThatAreNotUtf8StayValidJson) {
  if (!test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // The bad bytes in this test differ in kind: 0xff, which UTF-8 never uses, lead bytes whose
  // sequence breaks off, the overlong pair c0 af, and a lone continuation byte 80.
  RunReport r = full_report(HostFault{"nn\xff", 0x58, "broken \xc3 text"});
  r.module = "ma\xffin";
  r.host_log = {"printf: \xe2\x82 half a euro"};
  r.trace = {"\xc0\xaf"};
  r.proc_slots = {{0x1000, "\x80"}};
  auto text = boot_report_text(r);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(qv::utf8_valid(*text));
  EXPECT_EQ(test::python_pretty({*text}), std::vector{*text});
  // The bytes ef bf bd are U+FFFD, the replacement character. One bad byte gives one of them, and
  // the good letters on both sides stay.
  EXPECT_NE(text->find("\"module\": \"ma\xef\xbf\xbdin\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\"import\": \"nn\xef\xbf\xbd\""), std::string::npos) << *text;
}

TEST(BootReportFile, ReplacedWholeInTheDataFolder) {
  qv::test::TempDir data;
  qv::test::write_file(data / "last-boot.json", "the previous report");
  ASSERT_TRUE(write_boot_report(data.path(), full_report(Cancelled{})));
  const std::string text = qv::test::read_file_text(data / "last-boot.json");
  EXPECT_EQ(text, boot_report_text(full_report(Cancelled{})).value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"last-boot.json"});  // no temporary left

  // A folder in the file's place: refused, and the folder stays.
  qv::test::TempDir other;
  // The folder has a child so that deleting it to make room would show: an empty folder could be
  // removed by a plain remove call.
  fs::create_directories(other / "last-boot.json" / "inside");
  EXPECT_FALSE(write_boot_report(other.path(), full_report(Cancelled{})));
  EXPECT_TRUE(fs::is_directory(other / "last-boot.json" / "inside"));
}

}  // namespace
