/*
 * Checks qv::utf8_lower and qv::utf8_upper against what python3 on the build machine gives for the
 * same text. The tests pass lines to python_case, which writes them to one temporary file, lets
 * Python change the case of the whole file in one call and splits the result back into lines.
 * Results are matched to inputs by index, so an input line must not hold a newline itself.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv-core/utf8.h"
#include "tests/support/temp_dir.h"

namespace {

// Changes the case of each line with the build machine's Python, the tables' source.
std::vector<std::string> python_case(const std::vector<std::string>& lines, const std::string& method) {
  qv::test::TempDir dir;
  std::string input;
  // The newline also separates contexts: it is neither cased nor case-ignorable, so a sigma on one
  // line is not affected by letters on the next.
  for (const auto& l : lines) input += l + "\n";
  qv::test::write_file(dir / "in.txt", input);
  // Reading as UTF-8 without newline translation and writing raw bytes keeps Python's locale out
  // of the result.
  const std::string command = "python3 -c \"import sys; sys.stdout.buffer.write(open(sys.argv[1], encoding='utf-8', "
                              "newline='\\n').read()." + method + "().encode('utf-8'))\" " +
                              (dir / "in.txt").string() + " > " + (dir / "out.txt").string();
  // ASSERT_EQ cannot be used in a function that returns a value; after a failure the callers' size
  // checks stop the comparison.
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> out;
  const std::string text = qv::test::read_file_text(dir / "out.txt");
  size_t start = 0;
  // Text after the last newline is dropped, which loses nothing because each input line ends in
  // one.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) out.push_back(text.substr(start, nl - start));
  return out;
}
std::vector<std::string> python_lower(const std::vector<std::string>& lines) { return python_case(lines, "lower"); }

std::vector<std::string> every_code_point() {
  std::vector<std::string> lines;
  for (char32_t cp = 0x20; cp < 0x110000; ++cp) {
    // Surrogates have no UTF-8 encoding, so Python could not read them back.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0x85 || cp == 0x2028 || cp == 0x2029 || cp == 0x1C || cp == 0x1D ||
        cp == 0x1E || (cp >= 0x7F && cp < 0xA0))
      continue;  // line breaks to Python, or not text
    std::string line;
    qv::utf8_append(line, cp);
    lines.push_back(std::move(line));
  }
  return lines;
}

TEST(Utf8Lower, EveryCodePointAsPythonLowersIt) {
  const auto lines = every_code_point();
  const auto want = python_lower(lines);
  ASSERT_EQ(want.size(), lines.size());
  size_t wrong = 0;
  // Each mismatch is counted, but only the first nine are printed.
  for (size_t i = 0; i < lines.size(); ++i)
    if (qv::utf8_lower(lines[i]) != want[i] && ++wrong < 10) ADD_FAILURE() << lines[i] << " lowers to " << want[i];
  EXPECT_EQ(wrong, 0u);
}

TEST(Utf8Upper, EveryCodePointAsPythonUppersIt) {
  const auto lines = every_code_point();
  const auto want = python_case(lines, "upper");
  ASSERT_EQ(want.size(), lines.size());
  size_t wrong = 0;
  for (size_t i = 0; i < lines.size(); ++i)
    if (qv::utf8_upper(lines[i]) != want[i] && ++wrong < 10) ADD_FAILURE() << lines[i] << " uppers to " << want[i];
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(qv::utf8_upper("\u00dfe"), "SSE");
  // A byte that is not UTF-8 comes out as U+FFFD.
  EXPECT_EQ(qv::utf8_upper("\xff"), "\ufffd");
}

TEST(Utf8Lower, CapitalSigmaInItsContexts) {
  // An apostrophe is skipped when looking for neighbouring letters, while a digit or space ends
  // the search.
  const std::vector<std::string> lines = {
      "\u03a3", "A\u03a3", "A\u03a3B", "A\u03a3 B", "A'\u03a3", "A\u03a3'", "A\u03a3'b", "'\u03a3", "1\u03a3",
      "\u0391\u03a3\u03a3", "C:\\Users\\\u039f\u0394\u03a5\u03a3\u03a3\u0395\u0391\u03a3\\T\u0130me",
      "\u02b0\u03a3", "a\u0345\u03a3", "x\u03a3\u0345", "x\u03a3\u0345y",
  };
  const auto want = python_lower(lines);
  ASSERT_EQ(want.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(qv::utf8_lower(lines[i]), want[i]) << lines[i];
  EXPECT_EQ(qv::utf8_lower("C:\\Program Files (x86)\\TARNWICK & Co"), "c:\\program files (x86)\\tarnwick & co");
}

}  // namespace
