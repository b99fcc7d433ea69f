/*
 * Checks that a known folder comes from its environment variable when that holds an absolute path,
 * otherwise from a fixed place on the system drive if it has one, and otherwise not at all. The
 * fixture clears the variables and re-roots the drive before each test, so the expected paths do
 * not depend on the machine. One test walks a table in which each row unsets its variable again
 * before the next row runs. The other gives the drive back and looks at the real one.
 */
#include "qv-platform/known_folders.h"

#include <gtest/gtest.h>

#include "qv-platform/environment.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::known_folder;
using qv::platform::KnownFolder;

// Every known folder's variable cleared and the drive re-rooted, restored afterwards.
class KnownFolders : public ::testing::Test {
 protected:
  static constexpr KnownFolder kAll[] = {KnownFolder::ProgramFiles, KnownFolder::ProgramFilesX86,
                                         KnownFolder::SystemRoot,   KnownFolder::ProgramData,
                                         KnownFolder::AppData,      KnownFolder::LocalAppData,
                                         KnownFolder::UserProfile};
  void SetUp() override {
    for (auto f : kAll) {
      const std::string name(qv::platform::known_folder_variable(f));
      // ProgramFiles has an empty variable name, so there is nothing to save or clear for it.
      if (name.empty()) continue;
      // The old value has to be read before the next line clears it.
      saved_.emplace_back(name, qv::platform::env_text(name));
      qv::platform::set_env_text(name, std::nullopt);
    }
    qv::platform::override_system_drive(drive_);
  }
  void TearDown() override {
    qv::platform::override_system_drive(std::nullopt);
    for (auto& [name, value] : saved_) qv::platform::set_env_text(name, value);
  }
  // No test creates this folder or the one below: the lookups are compared as paths and need
  // nothing on the disk.
  const fs::path drive_ = fs::temp_directory_path() / "qv-drive";
  // Absolute on either system.
  const fs::path elsewhere_ = fs::temp_directory_path() / "elsewhere";
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(KnownFolders, VariableFirstThenTheFixedPlaceOnTheDrive) {
  struct Case {
    KnownFolder folder;
    const char* variable;
    const char* on_drive;  // nullptr: none without the variable
  };
  const Case cases[] = {
      {KnownFolder::ProgramFiles, "", "Program Files"},
      {KnownFolder::ProgramFilesX86, "ProgramFiles(x86)", "Program Files (x86)"},
      {KnownFolder::SystemRoot, "SystemRoot", nullptr},
      {KnownFolder::ProgramData, "ProgramData", nullptr},
      {KnownFolder::AppData, "APPDATA", nullptr},
      {KnownFolder::LocalAppData, "LOCALAPPDATA", nullptr},
      {KnownFolder::UserProfile, "USERPROFILE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(qv::platform::known_folder_variable(c.folder), c.variable);
    // For ProgramFilesX86 this is "Program Files (x86)" below drive_, and for SystemRoot it is
    // nullopt, as that row has no place on the drive.
    const auto fixed = c.on_drive ? std::optional(drive_ / c.on_drive) : std::nullopt;
    EXPECT_EQ(known_folder(c.folder), fixed);
    if (!*c.variable) {
      // A fixed folder ignores the like-named variable.
      qv::platform::set_env_text("ProgramFiles", elsewhere_.string());
      EXPECT_EQ(known_folder(c.folder), fixed);
      qv::platform::set_env_text("ProgramFiles", std::nullopt);
      continue;
    }
    qv::platform::set_env_text(c.variable, elsewhere_.string());
    EXPECT_EQ(known_folder(c.folder), elsewhere_);
    // Empty or relative values would search the working folder: they count as unset.
    for (const char* unusable : {"", "relative\\folder", "relative/folder"}) {
      // An unusable value has to give the same result as no variable: the place on the drive for
      // ProgramFilesX86, nothing for AppData.
      qv::platform::set_env_text(c.variable, unusable);
      EXPECT_EQ(known_folder(c.folder), fixed) << unusable;
    }
    qv::platform::set_env_text(c.variable, std::nullopt);
  }
}

TEST_F(KnownFolders, DriveCanBeReRootedAndGivenBack) {
  EXPECT_EQ(qv::platform::system_drive(), drive_);
  qv::platform::override_system_drive(std::nullopt);
  // The real drive differs between systems, so only its form is checked: absolute and nothing but
  // a root, such as "/" on POSIX.
  const fs::path real = qv::platform::system_drive();
  EXPECT_TRUE(real.is_absolute());
  EXPECT_EQ(real, real.root_path());
  EXPECT_EQ(known_folder(KnownFolder::ProgramFilesX86), real / "Program Files (x86)");
}

}  // namespace
