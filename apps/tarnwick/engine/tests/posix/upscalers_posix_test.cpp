// Upscaler adoption against outside tools: sha256sum of copies and sources,
// and the file manager started on the folder (a recording stand-in here).

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "apps/tarnwick/engine/tests/upscaler_places.h"
#include "tarnwick/engine/upscalers.h"
#include "tests/support/command_output.h"

namespace {

using namespace tarnwick;
using qv::test::command_output;
using qv::test::read_file_text;
using qv::test::write_file;
using tarnwick::test::Places;
namespace fs = std::filesystem;

TEST(AdoptUpscalers, CopiesEqualTheirSources) {
  Places p;
  const std::string big(3 * 1024 * 1024 + 17, 'q');  // more than one copy buffer would be too easy to miss
  p.files("{downloads}/nvidia-streamline/bin/x64", tarnwick::test::kStreamline, big);
  p.files("{launcher}", {"libxess.dll"});
  ASSERT_TRUE(adopt_upscalers());
  const auto digest = [](const fs::path& f) { return command_output(fmt::format("sha256sum < '{}'", f.string())); };
  for (const auto& name : tarnwick::test::kStreamline) {
    const std::string copy = digest(p.dest() / "streamline" / name);
    EXPECT_EQ(copy.size(), 64u + 4u) << name;  // "<hex>  -\n"
    EXPECT_EQ(copy, digest(p.downloads() / "nvidia-streamline" / "bin" / "x64" / name)) << name;
  }
  EXPECT_EQ(digest(p.dest() / "xess" / "libxess.dll"), digest(p.launcher() / "libxess.dll"));
}

// The folder is made ready and handed to the file manager (a stand-in here).
TEST(OpenUpscalersFolder, CreatesTheSubfoldersAndStartsTheFileManager) {
  Places p;
  const fs::path bin = p.root() / "bin";
  fs::create_directories(bin);
  write_file(bin / "xdg-open", fmt::format("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '{}'\n",
                                           (p.root() / "opened.txt").string()));
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  qv::test::EnvVars path;
  path.set("PATH", bin.string());
  open_upscalers_folder(p.dest());
  for (const char* sub : {"fsr", "streamline", "xess"}) EXPECT_TRUE(fs::is_directory(p.dest() / sub)) << sub;
  // Nothing waits for it: wait for its record.
  for (int i = 0; i < 200 && read_file_text(p.root() / "opened.txt").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(read_file_text(p.root() / "opened.txt"), fmt::format("1\n{}\n", p.dest().string()));

  // No file manager at all: nothing to report, and the folders are still made.
  path.set("PATH", (p.root() / "empty").string());
  fs::remove_all(p.dest());
  open_upscalers_folder(p.dest());
  EXPECT_TRUE(fs::is_directory(p.dest() / "xess"));
}

}  // namespace
