/*
 * Checks number grouping, the counted-string reader and the demangler. Fixed tables pin the edge
 * cases first; then real symbols listed by nm go through both demangle_symbol and c++filt. The two
 * results are paired by index, so the order of names must hold from one end to the other.
 * understood() picks the names whose results can be compared, which keeps the demangler's limits
 * from counting as mismatches.
 */
#include "tarnwick/widgets/text.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv-core/files.h"
#include "qv-platform/process.h"

namespace {

using namespace tarnwick;

TEST(FormatThousands, GroupsOfThree) {
  EXPECT_EQ(format_thousands(0), "0");
  EXPECT_EQ(format_thousands(999), "999");
  EXPECT_EQ(format_thousands(1000), "1,000");
  EXPECT_EQ(format_thousands(100000), "100,000");
  EXPECT_EQ(format_thousands(1234567), "1,234,567");
  // Twenty digits, so the leading group has two.
  EXPECT_EQ(format_thousands(UINT64_MAX), "18,446,744,073,709,551,615");
}

// Parameter lists are dropped and a template argument ends the name, so push_back is lost after
// std::vector. Input that yields no name comes back unchanged, but parts read before an unknown
// code are kept, as in "_ZN3fooXYz".
TEST(Demangle, Shapes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"_ZN3foo3barEv", "foo::bar"},
      {"_ZNK3foo3barEv", "foo::bar"},
      {"_ZNSt6vectorIiE9push_backEv", "std::vector"},
      {"_ZN3FooC2Ev", "Foo::Foo"},
      {"_ZN3FooD0Ev", "Foo::~Foo"},
      {"_Z3barv", "bar"},
      {"_ZL3bazv", "_ZL3bazv"},
      {"_Z", "_Z"},
      {"_ZN9foo", "_ZN9foo"},
      {"_ZN3fooXYz", "foo"},
      {"_ZNE", "_ZNE"},
      {"_ZN99999999999999999999999a", "_ZN99999999999999999999999a"},
      {"main", "main"},
      {"_Z1\xC3\xA9", "_Z1\xC3\xA9"},  // the count splits a two-byte character
  };
  for (auto [in, out] : cases) EXPECT_EQ(demangle_symbol(in), out) << in;
}

// Only the symbol inside a word is replaced: the punctuation after it and runs of spaces survive,
// and a bare "_Z" stays as it is.
TEST(Demangle, TextKeepsSpacesAndPunctuation) {
  EXPECT_EQ(demangle_text("at _ZN3foo3barEv), called"), "at foo::bar), called");
  EXPECT_EQ(demangle_text("a  _Z3barv;,"), "a  bar;,");
  EXPECT_EQ(demangle_text(" ),; _Z x"), " ),; _Z x");
  EXPECT_EQ(demangle_text(""), "");
}

// The cursor moves past the count and the text, here 1 + 3 bytes to 4, so calls can be chained.
// With no digit at the cursor it does not move.
TEST(ReadCountedStr, CursorAndFailures) {
  size_t cur = 0;
  EXPECT_EQ(read_counted_str("3foo3bar", cur), "foo");
  EXPECT_EQ(cur, 4u);
  EXPECT_EQ(read_counted_str("3foo3bar", cur), "bar");
  EXPECT_EQ(cur, 8u);
  cur = 0;
  EXPECT_EQ(read_counted_str("x3foo", cur), std::nullopt);
  EXPECT_EQ(cur, 0u);
  EXPECT_EQ(read_counted_str("12ab", cur), std::nullopt);  // runs past the end
  EXPECT_EQ(cur, 2u);                                      // left after the digits
  cur = 0;
  // One more than a 64-bit count can hold must fail, not wrap to a small number.
  EXPECT_EQ(read_counted_str("18446744073709551616a", cur), std::nullopt);  // 2^64
  cur = 0;
  // A zero count is a valid empty string, distinct from the nullopt of a failure.
  EXPECT_EQ(read_counted_str("0rest", cur), "");
  EXPECT_EQ(cur, 1u);
}

// The names of a shape the demangler understands: a nested or plain name made
// of counted parts, constructors and destructors only, ending at its "E".
bool understood(std::string_view s) {
  // The length check also makes r[0] below valid.
  if (s.substr(0, 2) != "_Z" || s.size() < 3) return false;
  std::string_view r = s.substr(2);
  size_t i = 0;
  bool nested = r[0] == 'N';
  if (nested) {
    ++i;
    while (i < r.size() && (r[i] == 'K' || r[i] == 'V' || r[i] == 'r')) ++i;
    if (r.substr(i, 2) == "St") i += 2;
  } else if (!(r[0] >= '0' && r[0] <= '9')) {
    return false;
  }
  int parts = 0;
  while (i < r.size()) {
    if (r[i] >= '0' && r[i] <= '9') {
      size_t n = 0;
      while (i < r.size() && r[i] >= '0' && r[i] <= '9') n = n * 10 + size_t(r[i++] - '0');
      // Compared with the bytes left, as i + n could wrap for a huge count.
      if (n > r.size() - i) return false;
      i += n;
      ++parts;
    } else if (nested && parts > 0 && (r.substr(i, 2) == "C1" || r.substr(i, 2) == "C2" || r.substr(i, 2) == "D0" ||
                                      r.substr(i, 2) == "D1" || r.substr(i, 2) == "D2")) {
      i += 2;
    } else {
      break;
    }
    // A plain name has a single counted part; what follows it is parameter types.
    if (!nested) break;
  }
  if (parts == 0) return false;
  // For "_ZN3foo3barEv" the loop reads foo and bar and stops at index 9 of `r`, the "E", so the
  // name qualifies. "_ZNSt6vectorIiE9push_backEv" stops at "I" and does not.
  if (nested) return i < r.size() && r[i] == 'E';
  // A plain name: the parameter types follow, never template arguments.
  return i < r.size() && r[i] != 'I';
}

// Runs an nm command and keeps the mangled C++ names from its standard output. A failed run gives
// an empty list, which the callers' minimum counts turn into a test failure.
std::vector<std::string> symbols_of(std::vector<std::string> nm_argv) {
  auto done = qv::platform::run({.argv = std::move(nm_argv)});
  std::vector<std::string> out;
  if (!done || !done->status.success()) return out;
  for (const auto& l : done->lines) {
    if (l.stream != qv::platform::Stream::Stdout) continue;
    std::string_view line = l.text;
    // nm puts the name last on the line, after the address and type.
    auto sp = line.rfind(' ');
    std::string_view name = sp == std::string_view::npos ? line : line.substr(sp + 1);
    // Cuts a symbol version such as "@@GLIBCXX_3.4", which is not part of the mangled name.
    if (auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
    if (name.substr(0, 2) == "_Z") out.emplace_back(name);
  }
  return out;
}

// c++filt of every symbol, one line each, in order.
std::vector<std::string> cxxfilt(const std::vector<std::string>& names) {
  std::string input;
  for (const auto& n : names) input += n + "\n";
  // Given no names as arguments, c++filt filters its standard input line by line.
  auto done = qv::platform::run({.argv = {"c++filt"}, .input_mode = qv::platform::InputMode::Text, .input = input});
  std::vector<std::string> out;
  if (done)
    for (const auto& l : done->lines)
      if (l.stream == qv::platform::Stream::Stdout) out.push_back(l.text);
  return out;
}

// Small definitions that give constructors, destructors, const and virtual methods, nested
// namespaces, a std member and templates, so that the AArch64 symbols cover many name shapes.
constexpr std::string_view kAarch64Source = R"(
namespace game { struct Actor { Actor(); ~Actor(); void tick(int) const; virtual void draw(); static int count; };
  Actor::Actor() {} Actor::~Actor() {} void Actor::tick(int) const {} void Actor::draw() {} int Actor::count = 0;
  namespace ui { int layout(float, double) { return 1; } } }
namespace std { struct Widget { void reset(); }; void Widget::reset() {} }
int step(long) { return 0; }
template <typename T> T twice(T v) { return v + v; }
template int twice<int>(int);
struct Holder { template <typename T> void take(T) {} };
template void Holder::take<char>(char);
static int hidden(int x) { return x; }
int use() { return hidden(2); }
)";

TEST(DemangleOracle, RealSymbolsMatchCxxFilt) {
  if (!qv::platform::find_program("c++filt") || !qv::platform::find_program("nm"))
    GTEST_SKIP() << "binutils are not installed";
  // -D reads the dynamic symbol table, which remains even in a stripped library.
  std::vector<std::string> names = symbols_of({"nm", "-D", "--defined-only", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"});
  ASSERT_GT(names.size(), 1000u);
  // An AArch64 object of our own, when the cross tools are there.
  auto dir = std::filesystem::temp_directory_path() / "tarnwick-demangle-test";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(qv::write_file_atomic(dir / "guest.cpp", kAarch64Source));
  if (qv::platform::find_program("clang-14") && qv::platform::find_program("aarch64-linux-gnu-nm")) {
    auto built = qv::platform::run({.argv = {"clang-14", "--target=aarch64-linux-gnu", "-O1", "-c", "-o",
                                             (dir / "guest.o").string(), (dir / "guest.cpp").string()}});
    ASSERT_TRUE(built && built->status.success());
    auto guest = symbols_of({"aarch64-linux-gnu-nm", (dir / "guest.o").string()});
    EXPECT_GE(guest.size(), 8u);
    names.insert(names.end(), guest.begin(), guest.end());
  }
  std::filesystem::remove_all(dir);
  std::vector<std::string> filtered = cxxfilt(names);
  // A missing or extra line would pair every later name with the wrong result.
  ASSERT_EQ(filtered.size(), names.size());
  size_t checked = 0, unchanged = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string ours = demangle_symbol(names[i]);
    if (understood(names[i])) {
      // c++filt adds the parameter list (and " const") after the name.
      const std::string& theirs = filtered[i];
      // For "_ZNK3foo3barEv" c++filt gives "foo::bar() const" and ours is "foo::bar". The "(" in
      // the prefix keeps a name cut short, such as "foo::ba", from passing.
      EXPECT_TRUE(theirs == ours || theirs.starts_with(ours + "(")) << names[i] << ": " << ours << " vs " << theirs;
      // Names that start like a nested or plain one but are not understood, such as templates, get
      // no check. Other kinds, such as "_ZTV" tables, must come back unchanged.
      ++checked;
    } else if (names[i][2] != 'N' && !(names[i][2] >= '0' && names[i][2] <= '9')) {
      EXPECT_EQ(ours, names[i]);
      ++unchanged;
    }
  }
  // These floors keep the test from passing when almost no name reached one of the two checks.
  EXPECT_GT(checked, 500u);
  EXPECT_GT(unchanged, 100u);
}

}  // namespace
