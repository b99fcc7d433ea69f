#include "qv-platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qv-platform/process_shared.h"

namespace {

using qv::platform::EnvEdit;
using testing::ElementsAre;

TEST(LineSplitter, CutsLinesAcrossChunks) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{"one\ntwo\n"}, {"one", "two"}},
      {{"o", "ne\nt", "wo"}, {"one", "two"}},  // the unfinished last line comes at flush
      {{"dos\r\n", "\r\n", "\n"}, {"dos", "", ""}},
      {{"a\rb\n"}, {"a\rb"}},  // only a "\r" before the break is dropped
      {{""}, {}},
  };
  for (const auto& c : cases) {
    qv::platform::detail::LineSplitter split;
    std::vector<std::string> got;
    auto emit = [&](std::string s) { got.push_back(std::move(s)); };
    for (const auto& chunk : c.chunks) split.feed(chunk, emit);
    split.flush(emit);
    EXPECT_EQ(got, c.lines) << testing::PrintToString(c.chunks);
  }
}

TEST(LineSplitter, LongLinesComeInPieces) {
  constexpr auto kMax = qv::platform::kMaxLineBytes;
  qv::platform::detail::LineSplitter split;
  std::vector<size_t> sizes;
  auto emit = [&](std::string s) { sizes.push_back(s.size()); };
  split.feed(std::string(kMax - 1, 'x'), emit);
  split.feed("yz", emit);  // fills one piece exactly, "z" is carried into the next piece
  split.feed(std::string(kMax, 'w') + "\n", emit);
  split.flush(emit);
  EXPECT_THAT(sizes, ElementsAre(kMax, kMax, 1));
}

TEST(Environment, EditsApplyInOrder) {
  using qv::platform::detail::edited_environment;
  using qv::platform::detail::environment_value;
  const std::vector<std::string> base = {"A=1", "Path=x", "B=2=3"};
  EXPECT_THAT(edited_environment(base, {EnvEdit::remove("A"), EnvEdit::set("C", "4"), EnvEdit::set("B", "5")}, false),
              ElementsAre("Path=x", "C=4", "B=5"));
  EXPECT_THAT(edited_environment(base, {EnvEdit::set("PATH", "y")}, true), ElementsAre("A=1", "B=2=3", "PATH=y"));
  EXPECT_THAT(edited_environment(base, {EnvEdit::remove("PATH")}, false), ElementsAre("A=1", "Path=x", "B=2=3"));
  EXPECT_EQ(environment_value(base, "B", false), "2=3");
  EXPECT_EQ(environment_value(base, "PATH", true), "x");
  EXPECT_EQ(environment_value(base, "PATH", false), std::nullopt);
}

}  // namespace
