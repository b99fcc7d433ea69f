// Samplers, programs and events.
//
// Sections: the sampler getter table; samplers; programs; events; the registrar.

#include "qv-boot/nvn/prog.h"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/nvn/mem.h"
#include "qv-boot/nvn/nvn.h"

namespace qv::boot {

namespace {

// Models samplers, programs and events, with host state in NvnProgState keyed by guest object
// address. A sampler's values are the builder's recorded setter calls, copied to the sampler's
// address at initialize; getters and comparison decode them through one table that also supplies
// defaults. A program holds pairs of code and control addresses read from guest memory. An event
// is a guest address worked out from its pool at initialize, so the pool must be initialized
// first; reads and signals then act on that word in guest memory.
template <typename Work>
decltype(auto) with_prog(lift::Interpreter& interp, Work&& work) {
  return with_family_state<NvnProgState>(interp, std::forward<Work>(work));
}

// ---- The sampler getter table -------------------------------------------------------------

// One output or result: the low 32 bits of recorded word `word`, or `fallback`.
struct RecordedValue {
  // Index into SetterWords: 0 to 2 are x1 to x3, while 7 and 8 are the low halves of v0 and v1,
  // where float arguments arrive.
  uint8_t word;
  // Raw 32 bits; for a float value this is its bit pattern, not a converted integer.
  uint32_t fallback;
};

// Where the getter's own result goes: a plain 0, a float in s0, or an integer in x0.
enum class SamplerResult : uint8_t { Zero, S0, X0 };

struct SamplerGetter {
  std::string_view suffix;  // after "nvnSamplerGet"; the setter is "nvnSamplerBuilderSet" + suffix
  // Filled from the front, because nvn_sampler_get stops at the first empty entry.
  std::array<std::optional<RecordedValue>, 3> outputs;  // to the pointers in x1, x2, x3
  SamplerResult result = SamplerResult::Zero;
  // Must be set in every row whose result is S0 or X0, since nvn_sampler_get dereferences it
  // without a test.
  std::optional<RecordedValue> value;  // what the result carries for S0 and X0
};

constexpr uint32_t kFloatOne = 0x3F800000;          // 1.0
constexpr uint32_t kFloatThousand = 0x447A0000;     // 1000.0

// Row order also fixes the word order of sampler_state_words. LodClamp shows the float case: its
// two outputs come from words 7 and 8 and default to 0.0 and 1000.0.
constexpr std::array<SamplerGetter, 7> kSamplerGetters{{
    {"MinMagFilter", {RecordedValue{0, 0}, RecordedValue{1, 0}, std::nullopt}, SamplerResult::Zero, std::nullopt},
    {"WrapMode", {RecordedValue{0, 0}, RecordedValue{1, 0}, RecordedValue{2, 0}}, SamplerResult::Zero, std::nullopt},
    {"LodClamp", {RecordedValue{7, 0}, RecordedValue{8, kFloatThousand}, std::nullopt}, SamplerResult::Zero,
     std::nullopt},
    {"Compare", {RecordedValue{0, 0}, RecordedValue{1, 0}, std::nullopt}, SamplerResult::Zero, std::nullopt},
    {"LodBias", {}, SamplerResult::S0, RecordedValue{7, 0}},
    {"MaxAnisotropy", {}, SamplerResult::S0, RecordedValue{7, kFloatOne}},
    {"ReductionFilter", {}, SamplerResult::X0, RecordedValue{0, 0}},
}};

constexpr std::string_view kSamplerGet = "nvnSamplerGet";
constexpr std::string_view kBuilderSet = "nvnSamplerBuilderSet";

// The fallback applies only when the setter has no record at all; a recorded 0 is returned as 0.
// The cast drops the upper half of the 64-bit word, which may hold unrelated register contents.
uint32_t recorded(const std::optional<SetterWords>& words, RecordedValue v) {
  return words ? static_cast<uint32_t>((*words)[v.word]) : v.fallback;
}

// ---- Samplers -------------------------------------------------------------------------------


Result<uint64_t> sampler_compare(lift::Interpreter& interp) {
  return sampler_state_words(interp, arg_u64(interp, 0)) == sampler_state_words(interp, arg_u64(interp, 1)) ? 1 : 0;
}

Result<uint64_t> sampler_initialize(lift::Interpreter& interp) {
  const uint64_t sampler = arg_u64(interp, 0), builder = arg_u64(interp, 1);
  // The getters then find the builder's values under the sampler's own address.
  adopt_setter_records(interp, sampler, builder);
  // Keeps the builder's address for reference; the getters do not go through it, so the builder
  // may change or be reused afterwards.
  with_prog(interp, [&](NvnProgState& state) { state.samplers[sampler] = builder; });
  return 1;
}

// Removes the entry in NvnProgState only; the setter records copied at initialize belong to
// NvnRecords and are not touched here.
Result<uint64_t> sampler_finalize(lift::Interpreter& interp) {
  with_prog(interp, [&](NvnProgState& state) { state.samplers.erase(arg_u64(interp, 0)); });
  return 0;
}

// ---- Programs -------------------------------------------------------------------------------

Result<uint64_t> program_initialize(lift::Interpreter& interp) {
  // Creates the program with no stages, or empties the list of one initialized before at this
  // address.
  with_prog(interp, [&](NvnProgState& state) { state.programs[arg_u64(interp, 0)].clear(); });
  return 1;
}

Result<uint64_t> program_finalize(lift::Interpreter& interp) {
  with_prog(interp, [&](NvnProgState& state) { state.programs.erase(arg_u64(interp, 0)); });
  return 0;
}

// Both forms share this body: the plain one takes up to 6 records of 16 bytes, the Ext one up to 9
// of 24. The limit is tested before the guest read, so the view is at most 96 or 216 bytes.
template <bool Ext>
Result<uint64_t> program_set_shaders(lift::Interpreter& interp) {
  constexpr uint32_t kMaxStages = Ext ? 9 : 6;
  constexpr uint64_t kRecordBytes = Ext ? 24 : 16;
  const uint64_t program = arg_u64(interp, 0);
  const uint32_t count = arg_u32(interp, 1);
  if (count > kMaxStages) {
    if constexpr (Ext) return fail("nvnProgramSetShadersExt with {} stages", count);
    else return fail("{} with {} stages", nvn_proc_name_view(interp), count);
  }
  const uint64_t array = arg_u64(interp, 2);
  // The whole array is read before the program changes, so an unreadable array leaves the old
  // stages in place. A count of 0 asks for an empty view and then stores an empty stage list.
  const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, array, count * kRecordBytes));
  std::vector<std::pair<uint64_t, uint64_t>> stages;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t code = 0, control = 0;
    // memcpy is used because the guest bytes carry no alignment promise for a 64-bit load. The
    // first two 8-byte words of a record are used; the last 8 bytes of an Ext record are skipped.
    std::memcpy(&code, bytes.data() + i * kRecordBytes, 8);
    std::memcpy(&control, bytes.data() + i * kRecordBytes + 8, 8);
    stages.emplace_back(code, control);
  }
  with_prog(interp, [&](NvnProgState& state) {
    // Replaces the full list, so stages from an earlier call do not survive, and adds the program
    // if it was not initialized.
    state.programs[program] = std::move(stages);
    // Counts calls across all programs, so the log gets one line for the first call and not one
    // per program.
    if (++state.shader_program_calls == 1)
      host(interp).host_log.push_back(
          fmt::format("gfx: first shader program {:#x} set with {} stage(s)", program, count));
  });
  return 1;
}

// ---- Events -----------------------------------------------------------------------------------

Result<uint64_t> event_initialize(lift::Interpreter& interp) {
  // Word 0 is the pool object and word 1 the byte offset within it.
  const auto storage = recorded_setter_args(interp, arg_u64(interp, 1), "nvnEventBuilderSetStorage");
  if (!storage) return fail("nvnEventInitialize with no storage set");
  const uint64_t pool = (*storage)[0], offset = (*storage)[1];
  // Fails both for an unknown pool and for one without storage, since the event's value must live
  // in guest memory that can be read and written.
  const auto base = pool_guest_address(interp, pool, 0);
  if (!base) return fail("nvnEventInitialize on pool {:#x}, which has no CPU storage", pool);
  // The sum is stored, so later reads and signals do not consult the pool again. A base of
  // 0x20000000 with offset 0x40 makes the event the word at 0x20000040.
  with_prog(interp, [&](NvnProgState& state) { state.events[arg_u64(interp, 0)] = *base + offset; });
  return 1;
}

Result<uint64_t> event_finalize(lift::Interpreter& interp) {
  with_prog(interp, [&](NvnProgState& state) { state.events.erase(arg_u64(interp, 0)); });
  return 0;
}

Result<uint64_t> event_get_value(lift::Interpreter& interp) {
  const uint64_t event = arg_u64(interp, 0);
  const auto word = find_nvn_event(interp, event);
  if (!word) return fail("nvnEventGetValue on event {:#x}, which was never initialized", event);
  return QV_TRY(read_guest_word(interp.machine.memory, *word));
}

// x1 is the mode and x2 the value. The work sits in signal_nvn_event, which takes the event as a
// parameter instead of from the registers.
Result<uint64_t> event_signal(lift::Interpreter& interp) {
  QV_TRY(signal_nvn_event(interp, arg_u64(interp, 0), arg_u32(interp, 1), arg_u32(interp, 2)));
  return 0;
}

}  // namespace

// Flattens an object's sampler state into a list that can be compared with ==. The table gives 12
// words: 2, 3, 2 and 2 from the output rows and one from each of the three result rows. A readable
// border colour adds 16 more, one per byte.
std::vector<uint64_t> sampler_state_words(lift::Interpreter& interp, uint64_t object) {
  std::vector<uint64_t> words;
  for (const auto& row : kSamplerGetters) {
    const auto recorded_words = recorded_setter_args(interp, object, fmt::format("{}{}", kBuilderSet, row.suffix));
    for (const auto& output : row.outputs)
      if (output) words.push_back(recorded(recorded_words, *output));
    if (row.value) words.push_back(recorded(recorded_words, *row.value));
  }
  const auto border = recorded_setter_args(interp, object, "nvnSamplerBuilderSetBorderColor");
  // The record holds a pointer, so the colour bytes are read from guest memory at the time of the
  // comparison. Comparing the bytes lets two samplers with equal colours at different addresses
  // match.
  if (border && (*border)[0] != 0)
    if (const auto bytes = guest_read_view(interp.machine.memory, (*border)[0], 16))
      words.insert(words.end(), bytes->begin(), bytes->end());
  return words;
}

Result<HleResult> nvn_sampler_get(lift::Interpreter& interp) {
  const std::string_view name = nvn_proc_name_view(interp);
  std::string_view suffix = name;
  while (suffix.starts_with(kSamplerGet)) suffix.remove_prefix(kSamplerGet.size());
  const uint64_t sampler = arg_u64(interp, 0);
  // Built from the full suffix, so a getter name with extra letters after "BorderColor" looks for
  // the setter with the same ending.
  const std::string setter = fmt::format("{}{}", kBuilderSet, suffix);

  if (suffix.size() > 10 && suffix.starts_with("BorderColor")) {
    // Stays all zero when no colour was set or the setter was given a null pointer, and those
    // zeros are then written to the output.
    std::array<uint8_t, 16> colour{};
    const auto words = recorded_setter_args(interp, sampler, setter);
    if (words && (*words)[0] != 0) {
      const auto bytes = QV_TRY(guest_read_view(interp.machine.memory, (*words)[0], 16));
      std::copy(bytes.begin(), bytes.end(), colour.begin());
    }
    // A null output is skipped, as for the other getters.
    if (const uint64_t out = arg_u64(interp, 1); out != 0) QV_TRY(write_guest_bytes(interp.machine.memory, out, colour));
    return HleResult(HleResult::Ok{0});
  }

  const SamplerGetter* getter = nullptr;
  for (const auto& row : kSamplerGetters)
    if (row.suffix == suffix) getter = &row;
  // The registry sends every name with the sampler getter prefix here, so an unlisted one is
  // turned away at this point, before any guest memory is written.
  if (!getter) return fail("{} is not modelled", name);
  const auto words = recorded_setter_args(interp, sampler, setter);
  for (size_t i = 0; i < getter->outputs.size(); ++i) {
    if (!getter->outputs[i]) break;
    // Output i goes to argument i + 1, because argument 0 is the sampler.
    const uint64_t out = arg_u64(interp, static_cast<unsigned>(i + 1));
    // A null pointer skips this output only; the later ones are still written.
    if (out == 0) continue;
    QV_TRY(write_guest_u32(interp.machine.memory, out, recorded(words, *getter->outputs[i])));
  }
  switch (getter->result) {
    case SamplerResult::Zero: return HleResult(HleResult::Ok{0});
    case SamplerResult::S0:
      // The stored bits are reinterpreted, not converted: the MaxAnisotropy default 0x3F800000
      // comes back as 1.0.
      return HleResult(float_result(interp, std::bit_cast<float>(recorded(words, *getter->value))));
    case SamplerResult::X0: return HleResult(HleResult::Ok{recorded(words, *getter->value)});
  }
  return HleResult(HleResult::Ok{0});
}

std::optional<uint64_t> find_nvn_event(lift::Interpreter& interp, uint64_t event) {
  return with_prog(interp, [&](NvnProgState& state) -> std::optional<uint64_t> {
    const auto found = state.events.find(event);
    if (found == state.events.end()) return std::nullopt;
    return found->second;
  });
}

// Mode 1 adds to the current value and any other mode stores the new one. With 5 in memory and a
// value of 3, mode 1 leaves 8 and mode 0 leaves 3; the 32-bit sum wraps on overflow.
Result<void> signal_nvn_event(lift::Interpreter& interp, uint64_t event, uint32_t mode, uint32_t value) {
  const auto word = find_nvn_event(interp, event);
  if (!word) return fail("signal of event {:#x}, which was never initialized", event);
  // Read in both modes, so a word that cannot be read fails the signal even when it would just be
  // overwritten.
  const uint32_t current = QV_TRY(read_guest_word(interp.machine.memory, *word));
  return write_guest_u32(interp.machine.memory, *word, mode == 1 ? current + value : value);
}

// ---- The registrar ------------------------------------------------------------------------------

void register_nvn_prog(HleRegistry& registry) {
  // These two rows go straight to the registry, so they spell out "nvn:" themselves.
  registry_add(registry, "nvn:nvnSamplerCompare", hle_handler<sampler_compare>,
               "equal when every getter would report the same state");
  // A prefix row, because one handler answers all sampler getters and picks the table row from the
  // rest of the name.
  registry_add_prefix(registry, "nvn:nvnSamplerGet", hle_handler<nvn_sampler_get>,
                      "the value the sampler's builder set, or its default");
  // Both shader rows use the same template; the flag sets the stage limit and record size.
  static constexpr HleTableRow kRows[] = {
      {"nvnSamplerInitialize", hle_handler<sampler_initialize>, "a sampler with its builder's state"},
      {"nvnSamplerFinalize", hle_handler<sampler_finalize>, "forgets the sampler"},
      {"nvnProgramInitialize", hle_handler<program_initialize>, "a program record on the host"},
      {"nvnProgramFinalize", hle_handler<program_finalize>, "forgets the program"},
      {"nvnProgramSetShaders", hle_handler<program_set_shaders<false>>,
       "stage code addresses and control sections recorded for translation"},
      {"nvnProgramSetShadersExt", hle_handler<program_set_shaders<true>>,
       "stage code addresses and control sections recorded for translation"},
      {"nvnEventInitialize", hle_handler<event_initialize>, "a 32-bit value in the game's pool memory"},
      {"nvnEventFinalize", hle_handler<event_finalize>, "forgets the event"},
      {"nvnEventGetValue", hle_handler<event_get_value>, "reads the value from guest memory"},
      {"nvnEventSignal", hle_handler<event_signal>, "writes or adds to the value in guest memory"},
  };
  register_nvn_rows(registry, kRows);
}

}  // namespace qv::boot
