/*
 * Checks how Visual Studio installs are found through vswhere, with an sh script in its place that
 * answers from a planted list. The search asks for the list of paths, then for the version of an
 * install, drops those without vcvars64.bat and sorts the rest newest first. Later tests go below
 * that, to run_vswhere and run_tool, for how output is cleaned and when a tool counts as absent.
 * Each test works in a ToolchainWorld, so a script must be planted before anything can be found.
 */
#include "tarnwick/toolchain/visual_studio.h"

#include <gtest/gtest.h>

#include "apps/tarnwick/toolchain/tests/posix/toolchain_world.h"

namespace {

using namespace tarnwick;
using tarnwick::test::sh_quote;
using tarnwick::test::ToolchainWorld;
using tarnwick::test::write_script;
using qv::test::read_file_text;
using qv::test::write_file;
namespace fs = std::filesystem;

struct PlantedInstall {
  std::string folder;           // under the test root; "{root}" stands for it in the listing
  std::string version_printed;  // what `-path {folder} -property installationVersion` prints
  // When false, the install is still listed but gets no batch file.
  bool has_vcvars = true;
};

// A vswhere that prints `listing` for the list query and each install's
// version for its version query, and logs every argument list it gets.
void plant_vswhere(const ToolchainWorld& world, const fs::path& installer_root, std::string listing,
                   const std::vector<PlantedInstall>& installs) {
  const std::string root = world.root().string();
  // Ends because each pass removes one placeholder of 6 characters; the root itself must not
  // contain `{root}`.
  for (size_t at; (at = listing.find("{root}")) != std::string::npos;) listing.replace(at, 6, root);
  std::string body = "printf '%s\\n' \"$*\" >> " + sh_quote((world.root() / "vswhere.log").string()) + "\n";
  // A first argument of -path marks a version query; any other call gets the listing. A path that
  // was not planted prints nothing.
  body += "if [ \"$1\" = -path ]; then\n  case \"$2\" in\n";
  for (const auto& i : installs)
    body += "    " + sh_quote(root + "/" + i.folder) + ") printf '%s' " + sh_quote(i.version_printed) + " ;;\n";
  // Printed without an added line break, so that CR LF, blanks and a missing last line break reach
  // the parser exactly as the case wrote them.
  body += "  esac\n  exit 0\nfi\nprintf '%s' " + sh_quote(listing) + "\n";
  write_script(installer_root / "Microsoft Visual Studio" / "Installer" / "vswhere", body);
  for (const auto& i : installs)
    if (i.has_vcvars) write_file(vcvars64_path(world.root() / i.folder), "@echo off\r\n");
}

// Reduces the installs to folder name and version, in the order found. The parent check catches a
// path whose leading blanks were not trimmed.
std::vector<std::pair<std::string, std::string>> listed(const ToolchainWorld& world) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& i : find_vs_installs()) {
    EXPECT_EQ(i.path.parent_path(), world.root());
    out.emplace_back(i.path.filename().string(), i.version);
  }
  return out;
}

TEST(VsInstalls, ListedNewestFirstWithoutTheUnusableOnes) {
  using Listed = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::string listing;
    std::vector<PlantedInstall> installs;
    Listed expected;
  };
  // In the tie case 17.10 and 17.010 are equal as numbers, so the text decides: "17.10" sorts
  // above "17.010" because '1' is greater than '0'. Installs a and c share the same text, so the
  // folder decides and c comes first.
  const std::vector<Case> cases = {
      {"17.14 above 17.9: by numbers, not text",
       "{root}/a\n{root}/b\n",
       {{"a", "17.9.34607.119"}, {"b", "17.14.36301.6"}},
       {{"b", "17.14.36301.6"}, {"a", "17.9.34607.119"}}},
      {"17.x above 16.x", "{root}/old\n{root}/new\n", {{"old", "16.11.5"}, {"new", "17.0.1"}},
       {{"new", "17.0.1"}, {"old", "16.11.5"}}},
      {"blank lines, CR LF and blanks around a path", "\r\n  {root}/a  \r\n\r\n   \n{root}/b",
       {{"a", "17.1"}, {"b", "17.2\r\n"}}, {{"b", "17.2"}, {"a", "17.1"}}},
      {"a silent version query keeps the install with no version, below the rest",
       "{root}/quiet\n{root}/loud\n", {{"quiet", ""}, {"loud", "17.3.1"}}, {{"loud", "17.3.1"}, {"quiet", ""}}},
      {"only the first line of the version query counts", "{root}/a\n", {{"a", "  17.8.3  \n18.0\n"}},
       {{"a", "17.8.3"}}},
      {"an install without vcvars64.bat is dropped", "{root}/bare\n{root}/full\n",
       {{"bare", "17.9", false}, {"full", "17.1"}}, {{"full", "17.1"}}},
      {"equal numbers: text, then folder, descending", "{root}/a\n{root}/c\n{root}/b\n",
       {{"a", "17.10"}, {"b", "17.010"}, {"c", "17.10"}}, {{"c", "17.10"}, {"a", "17.10"}, {"b", "17.010"}}},
      {"vswhere lists nothing", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ToolchainWorld world;
    plant_vswhere(world, world.program_files_x86(), c.listing, c.installs);
    EXPECT_EQ(listed(world), c.expected);
  }
}

TEST(VsInstalls, MajorVersionIsTheNumberBeforeTheFirstDot) {
  // Text with no leading number gives 0, and so does 99999999999, which does not fit in 32 bits.
  // "16" has no dot and counts whole.
  const std::pair<const char*, uint32_t> cases[] = {
      {"17.14.36301.6", 17}, {"16", 16}, {"", 0}, {"x.1", 0}, {"99999999999.1", 0}, {".5", 0}};
  for (const auto& [version, major] : cases) {
    ToolchainWorld world;
    plant_vswhere(world, world.program_files_x86(), "{root}/vs\n", {{"vs", version}});
    const auto installs = find_vs_installs();
    ASSERT_EQ(installs.size(), 1u) << version;
    EXPECT_EQ(installs[0].major, major) << version;
  }
}

TEST(VsInstalls, VswhereIsAskedWithTheExpectedArguments) {
  ToolchainWorld world;
  plant_vswhere(world, world.program_files_x86(), "{root}/vs\n", {{"vs", "17.1"}});
  ASSERT_EQ(find_vs_installs().size(), 1u);
  // The log holds one line per call, so this also proves that there were exactly two calls, the
  // list first. The `*` must arrive as it is, not expanded to file names.
  EXPECT_EQ(read_file_text(world.root() / "vswhere.log"),
            "-products * -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property installationPath "
            "-format value -all\n-path " +
                (world.root() / "vs").string() + " -property installationVersion\n");
}

TEST(VsInstalls, VswhereIsLookedForWhereProgramFilesX86Says) {
  ToolchainWorld world;
  const fs::path elsewhere = world.root() / "x86";
  // Unset: the fixed folder on the system drive.
  plant_vswhere(world, world.program_files_x86(), "{root}/vs\n", {{"vs", "17.1"}});
  EXPECT_EQ(vswhere_path(), world.program_files_x86() / "Microsoft Visual Studio" / "Installer" / "vswhere");
  EXPECT_EQ(find_vs_installs().size(), 1u);
  // Set: only there.
  ToolchainWorld::set("ProgramFiles(x86)", elsewhere.string());
  // The vswhere on the system drive still exists, but it is no longer tried once the variable is
  // set.
  EXPECT_TRUE(find_vs_installs().empty());
  plant_vswhere(world, elsewhere, "{root}/vs\n{root}/vs\n", {{"vs", "17.1"}});
  // A path listed twice is returned twice; duplicates are not merged.
  EXPECT_EQ(find_vs_installs().size(), 2u);
}

TEST(VsInstalls, AbsentOrUnusableVswhereGivesNothing) {
  ToolchainWorld world;
  const fs::path vswhere = world.program_files_x86() / "Microsoft Visual Studio" / "Installer" / "vswhere";
  EXPECT_FALSE(run_vswhere({}));
  EXPECT_TRUE(find_vs_installs().empty());

  // This also creates the parent folders that the next steps rely on.
  fs::create_directories(vswhere);  // a folder of that name
  EXPECT_FALSE(run_vswhere({}));
  fs::remove(vswhere);

  fs::create_symlink(world.root() / "nowhere", vswhere);  // a link to nothing
  EXPECT_FALSE(run_vswhere({}));
  // The link must go before the file is written, or the write would follow it to its target.
  fs::remove(vswhere);

  write_file(vswhere, "not a program");  // cannot be started
  EXPECT_FALSE(run_vswhere({}));
  EXPECT_TRUE(find_vs_installs().empty());
}

TEST(VsInstalls, OutputOfBothStreamsIsGivenWhateverTheExitStatus) {
  ToolchainWorld world;
  // printf repeats its format for each argument, so "b c" on one line shows that an argument with
  // a blank stays whole.
  write_script(world.program_files_x86() / "Microsoft Visual Studio" / "Installer" / "vswhere",
               "printf 'out %s\\n' \"$@\"\nprintf 'bad \\377 byte\\n' >&2\nexit 3\n");
  const auto output = run_vswhere({"-a", "b c"});
  ASSERT_TRUE(output);
  EXPECT_EQ(output->out, "out -a\nout b c");
  // The byte \377 is not valid UTF-8 and comes back as U+FFFD, which is EF BF BD. The last line
  // break of each stream is trimmed.
  EXPECT_EQ(output->err, "bad \xEF\xBF\xBD byte");
}

TEST(ToolRun, AToolThatDoesNotAnswerInTimeCountsAsAbsent) {
  ToolchainWorld world;
  const fs::path hang = world.root() / "hang";
  // `exec` leaves no shell between us and the sleeping child: stopping the tree must reach it.
  write_script(hang, "printf 'started\\n'\nexec /bin/sleep 600\n");
  // A tool stopped at its time limit gives an empty result, although it had already printed a
  // line.
  EXPECT_FALSE(run_tool({hang.string()}, {}, std::chrono::milliseconds(300)));

  const fs::path answer = world.root() / "answer";
  write_script(answer, "printf '%s %s\\n' \"$1\" \"$PROBE\"\n");
  // The edit adds `PROBE` to the child's environment, and the script prints it back beside its
  // first argument.
  const auto answered = run_tool({answer.string(), "--version"}, {qv::platform::EnvEdit::set("PROBE", "edited")});
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->out, "--version edited");
}

}  // namespace
