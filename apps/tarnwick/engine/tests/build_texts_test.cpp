// The engine build's shared texts and the small facts its steps work out.
#include <gtest/gtest.h>

#include "tarnwick/engine/build.h"
#include "tarnwick/engine/build_steps.h"

namespace {

using namespace tarnwick;
namespace fs = std::filesystem;

// The expected strings keep the forward slashes of the path literal, so these texts are checked in
// the same form on Windows and elsewhere.
TEST(BuildTexts, SharedFailureTexts) {
  const fs::path p = "C:/Games/ravk/work";
  EXPECT_EQ(creating_error(p, "Access is denied."), "creating C:/Games/ravk/work: Access is denied.");
  EXPECT_EQ(writing_error(p, "disk full"), "writing C:/Games/ravk/work: disk full");
  EXPECT_EQ(copying_error(p, "in use"), "copying C:/Games/ravk/work: in use");
  EXPECT_EQ(reading_error(p, "gone"), "reading C:/Games/ravk/work: gone");
  EXPECT_EQ(starting_error("ravk.exe", "not found"), "starting ravk.exe: not found");
  EXPECT_EQ(reading_from_error("romfs/a.bin", "game.nup", "bad frame"), "reading romfs/a.bin from game.nup: bad frame");
  // A context goes in front of the message it wraps, so the chained error reads "frame 3: bad
  // frame" once it is put into the outer text.
  auto chained = qv::Error("bad frame");
  chained.context("frame 3");
  EXPECT_EQ(reading_from_error_alt("a.bin", "game.nup", chained), "reading a.bin from game.nup: frame 3: bad frame");
  EXPECT_EQ(build_lock_text(4242, 1700000000, "C:/Tarnwick/tarnwick.exe"),
            "4242 1700000000 C:/Tarnwick/tarnwick.exe\n");
  // An empty path leaves the space after the second number in place, so the separators stay where
  // a reader of the line expects them.
  EXPECT_EQ(build_lock_text(7, 1, ""), "7 1 \n");
}

TEST(BuildTexts, SlashPathText) {
  // The replacement is one character for one: a doubled backslash becomes two slashes, with no
  // tidying of the path.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Games\\ravk\\play", "C:/Games/ravk/play"},
      {"/home/p/play", "/home/p/play"},
      {"a\\\\b", "a//b"},
      {"", ""},
      {"name with spaces\\x", "name with spaces/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slash_path_text(in), want) << in;
}

TEST(BuildTexts, StepTexts) {
  EXPECT_EQ(venv_needs_python_error("`python -m venv tools\\.venv` failed"),
            "creating tools\\.venv needs a Python 3.9 or newer: `python -m venv tools\\.venv` failed. Install Python "
            "with `winget install Python.Python.3.12`, restart the launcher, then press Build the game again");
  EXPECT_EQ(cpu_unsupported_error("no CMPXCHG16B"), "no CMPXCHG16B\n\nThe game cannot be built for this processor.");
}

TEST(BuildTexts, JobsFromProcessors) {
  // Two processors are held back and the result never drops below one: 16 gives 14, 3 gives 1, and
  // 2 gives 1 instead of 0. An unknown count gives 8.
  const std::vector<std::pair<std::optional<unsigned>, std::string>> cases = {
      {16, "14"}, {4, "2"}, {3, "1"}, {2, "1"}, {1, "1"}, {std::nullopt, "8"},
  };
  for (const auto& [processors, want] : cases) EXPECT_EQ(build_jobs_text(processors), want);
}

}  // namespace
