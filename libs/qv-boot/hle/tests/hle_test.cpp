/*
 * Checks the registry from single lookups up to the fully built one. The first tests fill small
 * registries by hand and tell rows apart by handler or description, covering precedence,
 * replacement and the indexed prefix search against a plain scan. The slot cache and the shared
 * trivial handlers follow, the latter run on a patterned guest memory so that every cleared byte
 * can be counted. The last tests run each build step alone and compare it with build_registry(),
 * so they fail when a step moves, loses its sample row or is overridden by a later one.
 */
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

namespace qv::boot {
namespace {

// Distinct handlers, so a lookup shows which row answered.
void handler_a(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xa}; }
void handler_b(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xb}; }
void handler_c(HleResult& r, lift::Interpreter&) { r = HleResult::Ok{0xc}; }

// Turns a miss into the text "(none)", so hits and misses can sit in one table of expected
// strings.
std::string found(const HleRegistry& registry, std::string_view name) {
  auto hit = registry_lookup(registry, name);
  return hit ? std::string(hit->description) : "(none)";
}

TEST(HleRegistry, LookupPrecedence) {
  HleRegistry r;
  registry_add(r, "abc", handler_a, "exact abc");
  // The prefixes nest around the exact key "abc", and "xyz" is added after the prefix "x" that
  // also matches it, so the order in which exact and prefix rows arrive is shown not to matter.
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
    // Assigning the rows directly leaves prefix_order empty; its size then differs from that of
    // `prefixes`, which sends the lookup down the scanning path.
    r.prefixes = c.prefixes;
    EXPECT_EQ(found(r, c.name), c.expected) << c.name;
  }
}

TEST(HleRegistry, SortedPrefixSearchAgreesWithTheScan) {
  // Nested, interleaved and replaced prefixes: the indexed search must answer every name as a
  // scan of the same rows does (a copy of the rows without the index is scanned).
  HleRegistry indexed;
  // "ab" appears twice, so its second insertion has to remove the row at position 1 and renumber
  // the index entries of the rows behind it. The empty prefix matches every name, so once it is
  // in, no lookup misses.
  const char* rows[] = {"a", "ab", "abc", "abca", "ac", "b", "bca", "c", "cab", "ab", "", "bcab", "abcb"};
  std::vector<std::string> descriptions;
  // All the texts are built before any row is added, because an entry keeps just a string_view:
  // growing the vector later could move the strings and leave the views dangling. The number tells
  // the two "ab" rows apart, as "ab#1" and "ab#9".
  for (const char* p : rows) descriptions.push_back(fmt::format("{}#{}", p, descriptions.size()));
  for (size_t i = 0; i < std::size(rows); ++i) {
    registry_add_prefix(indexed, rows[i], handler_a, descriptions[i]);
    // Rebuilt after each insertion, so the index is compared in every intermediate state and not
    // just at the end.
    HleRegistry scanned;
    scanned.prefixes = indexed.prefixes;
    ASSERT_TRUE(scanned.prefix_order.empty());
    // Every name of up to five letters of {a, b, c, d}.
    std::vector<std::string> names{""};
    // The list grows while it is walked, by index because push_back may reallocate. It ends with 1
    // + 4 + 16 + 64 + 256 + 1024 = 1365 names. No row contains the letter d, so names with it
    // force a fall back to a shorter prefix, as "abcd" does to "abc".
    for (size_t at = 0; at < names.size(); ++at)
      if (names[at].size() < 5)
        for (char ch : std::string_view("abcd")) names.push_back(names[at] + ch);
    for (const auto& name : names) ASSERT_EQ(found(indexed, name), found(scanned, name)) << name << " after " << i;
  }
}

TEST(HleRegistry, SameKeyReplacesTheEarlierRow) {
  HleRegistry r;
  registry_add(r, "memcpy", handler_a, "one");
  registry_add(r, "memcpy", handler_b, "two");
  // Adding the same exact name again replaces handler and description together, without a second
  // entry.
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
  // "ab" is now the later row, yet "abc" still answers: position decides only between prefixes of
  // equal length.
  EXPECT_EQ(found(r, "abcd"), "abc");
  // One exact entry plus the two prefixes that remain.
  EXPECT_EQ(r.size(), 3u);
}

TEST(HleSlotCache, BindsEachSlotOnce) {
  HleRegistry r;
  registry_add(r, "memcpy", handler_a, "copy");
  registry_add_prefix(r, "_ZN2nn2os", handler_b, "os");
  // The cache keeps a pointer to the registry, not a copy, so `r` must outlive it and is declared
  // first.
  HleSlotCache cache(r);
  EXPECT_EQ(cache.bind("memcpy"), 0u);
  // A name that nothing serves still takes a slot. Skipping it would shift the indices of the
  // names bound after it; its lookup is simply empty.
  EXPECT_EQ(cache.bind("unknown"), 1u);
  EXPECT_EQ(cache.bind("_ZN2nn2os9LockMutexEPNS0_9MutexTypeE"), 2u);
  ASSERT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.lookup(0)->handler, handler_a);
  EXPECT_FALSE(cache.lookup(1));
  // Served through the prefix row, while name() still gives the full name that was bound.
  EXPECT_EQ(cache.lookup(2)->handler, handler_b);
  EXPECT_EQ(cache.name(2), "_ZN2nn2os9LockMutexEPNS0_9MutexTypeE");
}

lift::Interpreter hle_machine(uint64_t bytes) {
  auto interp = lift::Interpreter::create(bytes);
  EXPECT_TRUE(interp) << interp.error().text();
  if (interp) own_host(*interp);
  return std::move(*interp);
}

TEST(HleSharedHandlers, ResultsAndGuestWrites) {
  constexpr uint64_t kBytes = 0x1000;
  // The addresses sit on both sides of the limit: kBytes - 4 is the last place where 4 bytes fit,
  // kBytes - 3 is one too far, and 0xfffffffffffffffc plus 8 wraps past 2^64.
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
    auto interp = hle_machine(kBytes);
    // No byte starts as zero, so counting zero bytes afterwards gives exactly how many the handler
    // cleared, wherever they lie.
    std::memset(interp.machine.memory.data(), 0xee, kBytes);
    for (unsigned i = 0; i < 31; ++i) interp.cpu.x[i] = 100 + i;
    interp.cpu.x[0] = c.x0;
    // Taken after x0 is set. The answer travels in `result` alone, so even x0 must come back
    // unchanged.
    const auto before = interp.cpu.x;
    // A default HleResult would already read as Ok{0}, the right answer for several rows here, so
    // a handler that stored nothing would pass unnoticed.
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
    // Also covers the refused writes: their expected count is 0, so a store that partly fits must
    // not clear the bytes that do.
    EXPECT_EQ(cleared, c.zeroed);
  }
}

// The steps of the builder in their fixed order, each with a name it serves
// by itself.
struct StepSample {
  const char* source;
  const char* name;
};
// Must list the same steps in the same order as registry_build_steps(). A sample has to be a name
// that its step serves alone and that no later step registers again, since later registrations
// win.
constexpr StepSample kBuildOrder[] = {
    {"register_c_strings", "__nnmusl_fini_dso"},
    {"register_ro", "_ZN2nn2ro12ProtectRelroEm"},
    {"register_exit", "__cxa_finalize"},
    {"register_os_single", "_ZN2nn2os15QueryMemoryInfoEPNS0_10MemoryInfoE"},
    {"register_libm", "acos"},
    {"register_cxx", "_ZNSt3__112__next_primeEm"},
    {"register_mem", "_ZN2nn3mem17StandardAllocator10InitializeEPvm"},
    {"register_pmr", "<host> new_delete_resource::do_allocate"},
    {"register_fs", "_ZN2nn2fs10CreateFileEPKcl"},
    {"register_lmem", "_ZN2nn4lmem15CreateFrameHeapEPvmi"},
    {"register_os_threads", "_ZN2nn2os15JamMessageQueueEPNS0_16MessageQueueTypeEm"},
    {"register_system", "_ZN2nn2oe10InitializeEv"},
    {"register_numbers", "strtol"},
    {"register_printf", "snprintf"},
    {"register_stdio", "fopen"},
    {"register_pthread", "pthread_create"},
    {"register_vi", "_ZN2nn2vi10InitializeEv"},
    {"register_nvn_device", "nvn:nvnBufferSetDebugLabel"},
    {"register_nvn_mem", "nvn:nvnBufferFinalize"},
    {"register_nvn_tex", "nvn:nvnDeviceGetImageHandle"},
    {"register_nvn_win", "nvn:nvnQueuePresentTexture"},
    {"register_nvn_cmd", "nvn:nvnCommandBufferAddCommandMemory"},
    {"register_nvn_state", "nvn:nvnPolygonStateSetDefaults"},
    {"register_nvn_prog", "nvn:nvnEventFinalize"},
    {"register_hid", "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj"},
    {"register_svc", "svc:0x1a"},
    {"register_audio", "_ZN2nn5audio30GetAudioRendererWorkBufferSizeERKNS0_22AudioRendererParameterE"},
    {"register_opus", "_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE"},
    {"register_prepo", "_ZN2nn5prepo10PlayReport10SetEventIdEPKc"},
    {"register_movie", "_ZN2nn5movie10InitializeEv"},
};

TEST(BuildRegistry, StepsInTheirFixedOrder) {
  const auto steps = registry_build_steps();
  // Stops the test on a mismatch, because the loop indexes kBuildOrder with the positions of
  // `steps`.
  ASSERT_EQ(steps.size(), std::size(kBuildOrder));
  const HleRegistry whole = build_registry();
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& want = kBuildOrder[i];
    EXPECT_EQ(steps[i].source, want.source) << "step " << i + 1;
#if !QV_HAVE_MUSL_MATH
    if (std::string_view(want.source) == "register_libm") continue;  // no musl: the step adds nothing
#endif
    // An empty registry for each step, so a hit can come from this step's rows only and not from
    // an earlier one.
    HleRegistry alone;
    steps[i].add(alone);
    auto hit = registry_lookup(alone, want.name);
    ASSERT_TRUE(hit) << want.source << " does not serve " << want.name;
    EXPECT_NE(hit->handler, nullptr) << want.name;
    // Every row of the step has a handler and says how the host serves it.
    for (const auto& [name, entry] : alone.exact) {
      EXPECT_NE(entry.handler, nullptr) << name;
      EXPECT_FALSE(entry.description.empty()) << name;
    }
    for (const auto& entry : alone.prefixes) {
      EXPECT_NE(entry.handler, nullptr) << entry.prefix;
      EXPECT_FALSE(entry.description.empty()) << entry.prefix;
    }
    // No later step takes the sample over.
    auto served = registry_lookup(whole, want.name);
    ASSERT_TRUE(served) << want.name;
    EXPECT_EQ(served->handler, hit->handler) << want.name;
    // The handler alone would not settle it: a shared one such as hle_return_zero can stand in the
    // rows of different steps, and the description then shows which row answered.
    EXPECT_EQ(served->description, hit->description) << want.name;
  }
}

TEST(BuildRegistry, SharedTrivialRowsAnswerAsTheirRowsSay) {
  const HleRegistry registry = build_registry();
  // The address handed over in x0 lies in the middle of guest memory, so a row that writes through
  // it has room and its writes are counted.
  constexpr uint64_t kBytes = 0x1000, kAt = 0x800;
  constexpr const char* kOpus = "Opus on the host: correct sample counts, decoded as silence until mixing lands";
  struct Case {
    const char* name;
    uint64_t value;
    uint64_t zeroed;  // bytes cleared at x0
    const char* description;
  } cases[] = {
      {"__nnmusl_init_dso", 0, 0, "assumption: registers TLS and atexit for a shared object, which this module is not"},
      {"_ZN2nn2ro12ProtectRelroEm", 0, 0,
       "the flat guest address space has no page permissions, so protection succeeds trivially"},
      {"_ZN2nn2ro14UnprotectRelroEv", 0, 0, "paired with ProtectRelro in the flat guest address space"},
      {"at_quick_exit", 0, 0, "registers an exit handler; the host has no guest exit path to run it from yet"},
      {"__cxa_atexit", 0, 0, "same contract as atexit for C++ static destructors"},
      {"_ZN2nn2oe16GetOperationModeEv", 1, 0, "the PC presents as a docked console"},
      {"_ZN2nn3aoc16ListAddOnContentEPiii", 0, 0, "no add-on content is installed"},
      {"fegetenv", 0, 8, "default environment: round to nearest, no traps"},
      {"ZSTD_trace_decompress_end", 0, 0, "no tracer installed"},
      {"_ZN2nn5codec47GetHardwareOpusMultiStreamDecoderWorkBufferSizeEiiiii", 4096, 0, kOpus},
      {"_ZN2nn5codec16ResetOpusDecoderEPNS0_15OpusDecoderTypeE", 0, 0, kOpus},
  };
  for (const auto& c : cases) {
    // Goes through the normal lookup, so it does not matter whether a name is served by an exact
    // row or by a prefix.
    auto hit = registry_lookup(registry, c.name);
    ASSERT_TRUE(hit) << c.name;
    EXPECT_EQ(hit->description, c.description) << c.name;
    auto interp = hle_machine(kBytes);
    std::memset(interp.machine.memory.data(), 0xee, kBytes);
    interp.cpu.x[0] = kAt;
    HleResult result = HleResult::Err{"not answered"};
    hit->handler(result, interp);
    ASSERT_TRUE(result.is<HleResult::Ok>()) << c.name;
    EXPECT_EQ(result.as<HleResult::Ok>().value, c.value) << c.name;
    uint64_t cleared = 0;
    for (uint64_t i = 0; i < kBytes; ++i) cleared += interp.machine.memory.data()[i] == 0;
    // For the rows that expect 0 this shows that they leave guest memory alone; fegetenv is the
    // one that clears its 8 bytes at x0.
    EXPECT_EQ(cleared, c.zeroed) << c.name;
  }
#if QV_HAVE_MUSL_MATH
  EXPECT_EQ(registry_lookup(registry, "cosf")->description,
            "musl math library algorithms; args arrive in s/d registers, result in v0");
#endif
}

}  // namespace
}  // namespace qv::boot
