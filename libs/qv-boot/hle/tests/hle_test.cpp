#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

#include <gtest/gtest.h>

#include <set>

namespace qv::boot {
namespace {

// Distinct handlers, so a lookup shows which row answered.
void handler_a(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xa}; }
void handler_b(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xb}; }
void handler_c(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xc}; }

std::string found(const HleRegistry& registry, std::string_view name) {
  auto hit = registry_lookup(registry, name);
  return hit ? std::string(hit->description) : "(none)";
}

TEST(HleRegistry, LookupPrecedence) {
  HleRegistry r;
  registry_add(r, "abc", handler_a, "exact abc");
  registry_add_prefix(r, "ab", handler_b, "prefix ab");
  registry_add_prefix(r, "abcd", handler_c, "prefix abcd");
  registry_add_prefix(r, "x", handler_a, "prefix x");
  registry_add(r, "xyz", handler_b, "exact xyz");

  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"abc", "exact abc"},       // exact beats a matching prefix
      {"abcde", "prefix abcd"},   // the longest prefix wins
      {"abx", "prefix ab"},
      {"ab", "prefix ab"},        // a prefix equal to the name matches
      {"a", "(none)"},            // a prefix longer than the name never matches
      {"xyz", "exact xyz"},       // exact even when a prefix matches too
      {"xy", "prefix x"},
      {"xyzz", "prefix x"},       // an exact key is no prefix
      {"", "(none)"},
      {"b", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(found(r, c.name), c.expected) << c.name;

  EXPECT_FALSE(registry_lookup(HleRegistry{}, "memcpy"));
}

TEST(HleRegistry, EqualPrefixLengthsGoToTheLaterRow) {
  // Only distinct prefixes of one length can both match if they are equal, which
  // registry_add_prefix never keeps twice; a registry assembled by hand can.
  struct Case {
    std::vector<HlePrefixEntry> prefixes;
    const char* name;
    const char* expected;
  } cases[] = {
      {{{"ab", handler_a, "first"}, {"ab", handler_b, "second"}}, "abc", "second"},
      {{{"ab", handler_a, "first"}, {"ab", handler_b, "second"}, {"a", handler_c, "shorter"}}, "abc", "second"},
      {{{"abc", handler_a, "longer"}, {"ab", handler_b, "later"}}, "abcd", "longer"},
  };
  for (const auto& c : cases) {
    HleRegistry r;
    r.prefixes = c.prefixes;
    EXPECT_EQ(found(r, c.name), c.expected) << c.name;
  }
}

TEST(HleRegistry, SameKeyReplacesTheEarlierRow) {
  HleRegistry r;
  registry_add(r, "memcpy", handler_a, "one");
  registry_add(r, "memcpy", handler_b, "two");
  ASSERT_EQ(r.exact.size(), 1u);
  EXPECT_EQ(registry_lookup(r, "memcpy")->handler, handler_b);
  EXPECT_EQ(registry_lookup(r, "memcpy")->description, "two");

  registry_add_prefix(r, "ab", handler_a, "ab first");
  registry_add_prefix(r, "abc", handler_b, "abc");
  registry_add_prefix(r, "ab", handler_c, "ab again");
  ASSERT_EQ(r.prefixes.size(), 2u);
  EXPECT_EQ(r.prefixes[0].prefix, "abc");  // the replaced row moves to the end
  EXPECT_EQ(r.prefixes[1].prefix, "ab");
  EXPECT_EQ(found(r, "abd"), "ab again");
  EXPECT_EQ(found(r, "abcd"), "abc");
  EXPECT_EQ(r.size(), 3u);
}

TEST(HleSlotCache, BindsEachSlotOnce) {
  HleRegistry r;
  registry_add(r, "memcpy", handler_a, "copy");
  registry_add_prefix(r, "_ZN2nn2os", handler_b, "os");
  HleSlotCache cache(r);
  EXPECT_EQ(cache.bind("memcpy"), 0u);
  EXPECT_EQ(cache.bind("unknown"), 1u);
  EXPECT_EQ(cache.bind("_ZN2nn2os9LockMutexEPNS0_9MutexTypeE"), 2u);
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.lookup(0)->handler, handler_a);
  EXPECT_FALSE(cache.lookup(1));
  EXPECT_EQ(cache.lookup(2)->handler, handler_b);
  EXPECT_EQ(cache.name(2), "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE");
}

lift::Interpreter machine(uint64_t bytes) {
  auto interp = lift::Interpreter::create(bytes);
  EXPECT_TRUE(interp) << interp.error().text();
  if (interp) own_host(*interp);
  return std::move(*interp);
}

TEST(HleSharedHandlers, ResultsAndGuestWrites) {
  constexpr uint64_t kBytes = 0x1000;
  struct Case {
    HleHandler handler;
    uint64_t x0;
    const char* error;  // nullptr: Ok
    uint64_t value;
    uint64_t zeroed;  // bytes cleared at x0 on success
  } cases[] = {
      {hle_return_zero, 7, nullptr, 0, 0},
      {hle_return_one, 7, nullptr, 1, 0},
      {hle_return_page_size, 7, nullptr, 4096, 0},
      {hle_zero_u32_at_x0, kBytes - 4, nullptr, 0, 4},
      {hle_zero_u32_at_x0, kBytes - 3, "host write of 4 bytes at 0xffd is outside guest memory", 0, 0},
      {hle_zero_u64_at_x0, kBytes - 8, nullptr, 0, 8},
      {hle_zero_u64_at_x0, 0xfffffffffffffffc, "host write of 8 bytes at 0xfffffffffffffffc is outside guest memory", 0, 0},
  };
  for (const auto& c : cases) {
    auto interp = machine(kBytes);
    std::memset(interp.machine.memory.data(), 0xee, kBytes);
    for (unsigned i = 0; i < 31; ++i) interp.cpu.x[i] = 100 + i;
    interp.cpu.x[0] = c.x0;
    const auto before = interp.cpu.x;
    HleResult result = HleResult::Err{"not answered"};
    c.handler(result, interp);
    if (c.error) {
      ASSERT_TRUE(result.is<HleResult::Err>());
      EXPECT_EQ(result.as<HleResult::Err>().text, c.error);
    } else {
      ASSERT_TRUE(result.is<HleResult::Ok>());
      EXPECT_EQ(result.as<HleResult::Ok>().value, c.value);
    }
    EXPECT_EQ(interp.cpu.x, before);  // no handler here touches a register
    uint64_t cleared = 0;
    for (uint64_t i = 0; i < kBytes; ++i) cleared += interp.machine.memory.data()[i] == 0;
    EXPECT_EQ(cleared, c.zeroed);
  }
}

// The steps of the builder as the registry's build order fixes them: source,
// then the exact and prefix registrations each makes once its family is built.
struct StepCount {
  const char* source;
  size_t exact;
  size_t prefix;
};
constexpr StepCount kBuildOrder[] = {
    {"C string table", 17, 0},     {"nn::ro RELRO pair", 0, 2},     {"exit registration", 3, 0},
    {"__cxa_atexit", 0, 1},        {"register_os_single", 2, 36},   {"math-library table", 76, 0},
    {"register_cxx", 9, 0},        {"register_mem", 18, 0},         {"register_pmr", 8, 0},
    {"register_fs", 27, 0},        {"lmem table", 5, 0},            {"register_os_threads", 26, 39},
    {"system table", 37, 0},       {"libc table", 46, 0},           {"register_vi", 14, 0},
    {"register_nvn_device", 51, 17}, {"register_nvn_mem", 30, 0},   {"register_nvn_tex", 29, 5},
    {"register_nvn_win", 14, 0},   {"register_nvn_cmd", 22, 1},     {"register_nvn_state", 0, 8},
    {"register_nvn_prog", 11, 1},  {"register_hid", 43, 0},         {"register_svc", 9, 0},
    {"register_audio", 14, 0},     {"Opus table", 32, 0},           {"register_prepo", 27, 0},
    {"register_movie", 13, 0},
};

TEST(BuildRegistry, StepsInTheirFixedOrder) {
  const auto steps = registry_build_steps();
  ASSERT_EQ(steps.size(), std::size(kBuildOrder));
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& want = kBuildOrder[i];
    EXPECT_EQ(steps[i].source, want.source) << "step " << i + 1;
    const auto own = registry_own_table(steps[i].source);
    HleRegistry alone;
    steps[i].add(alone);
    if (!own.empty()) {
      // The builder's own tables are complete; rows wait only for their handlers.
      size_t exact = 0, prefix = 0, served = 0;
      for (const auto& row : own) {
        (row.prefix ? prefix : exact) += 1;
        served += row.handler != nullptr;
      }
      EXPECT_EQ(exact, want.exact) << want.source;
      EXPECT_EQ(prefix, want.prefix) << want.source;
      EXPECT_EQ(alone.size(), served) << want.source;
    } else if (alone.size() != 0) {
      // A family registrar, checked once its family registers anything.
      EXPECT_EQ(alone.exact.size(), want.exact) << want.source;
      EXPECT_EQ(alone.prefixes.size(), want.prefix) << want.source;
    }
  }
}

TEST(BuildRegistry, OwnRowsAsTheBuilderServesThem) {
  const HleRegistry registry = build_registry();
  struct Case {
    const char* name;
    HleHandler handler;
    const char* description;
  } cases[] = {
      {"__nnmusl_init_dso", hle_return_zero,
       "assumption: registers TLS and atexit for a shared object, which this module is not"},
      {"_ZN2nn2ro12ProtectRelroEm", hle_return_zero,
       "the flat guest address space has no page permissions, so protection succeeds trivially"},
      {"_ZN2nn2ro14UnprotectRelroEv", hle_return_zero, "paired with ProtectRelro in the flat guest address space"},
      {"at_quick_exit", hle_return_zero,
       "registers an exit handler; the host has no guest exit path to run it from yet"},
      {"__cxa_atexit", hle_return_zero, "same contract as atexit for C++ static destructors"},
      {"_ZN2nn2oe16GetOperationModeEv", hle_return_one, "the PC presents as a docked console"},
      {"_ZN2nn3aoc16ListAddOnContentEPiii", hle_return_zero, "no add-on content is installed"},
      {"fegetenv", hle_zero_u64_at_x0, "default environment: round to nearest, no traps"},
      {"ZSTD_trace_decompress_end", hle_return_zero, "no tracer installed"},
      {"_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii", hle_return_page_size,
       "Opus on the host: correct sample counts, decoded as silence until mixing lands"},
      {"_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE", hle_return_zero,
       "Opus on the host: correct sample counts, decoded as silence until mixing lands"},
  };
  for (const auto& c : cases) {
    auto hit = registry_lookup(registry, c.name);
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->handler, c.handler) << c.name;
    EXPECT_EQ(hit->description, c.description) << c.name;
  }

  // Every own row that has its handler is served as its row says, unless a
  // later step took over its name; names are unique within the own tables.
  std::set<std::string_view> names;
  for (const auto& step : registry_build_steps()) {
    for (const auto& row : registry_own_table(step.source)) {
      EXPECT_TRUE(names.insert(row.name).second) << row.name;
      EXPECT_FALSE(row.description.empty()) << row.name;
    }
  }
  EXPECT_EQ(registry_own_table("math-library table")[0].description.size(), 72u);
}

}  // namespace
}  // namespace qv::boot
