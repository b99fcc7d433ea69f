// nn::hid handlers and their registration.

#include "qv-boot/env/hid.h"

#include <utility>

#include "qv-boot/hle/abi.h"
#include "qv-boot/os/guest_clock.h"

namespace qv::boot {

namespace {

namespace pb = platform::pad_button;

// Host button bit to guest bit: the bottom face button is the guest's B, the
// right one its A, and so on.
constexpr std::pair<uint16_t, unsigned> kButtonBits[] = {
    {pb::kB, 0},           {pb::kA, 1},           {pb::kY, 2},           {pb::kX, 3},
    {pb::kLeftThumb, 4},   {pb::kRightThumb, 5},  {pb::kLeftShoulder, 6}, {pb::kRightShoulder, 7},
    {pb::kStart, 10},      {pb::kBack, 11},       {pb::kDpadLeft, 12},   {pb::kDpadUp, 13},
    {pb::kDpadRight, 14},  {pb::kDpadDown, 15},
};
// The lowest trigger reading that counts as pressed. The guest has a plain button bit for a
// trigger, so 64 reads as released and 65 as pressed.
constexpr unsigned kTriggerThreshold = 65;
// About a third of full deflection: 32767 / 3 rounded up. The comparisons in stick_bits include
// the threshold itself, so 10923 sets a direction and 10922 does not.
constexpr int32_t kStickThreshold = 10923;

// Bits of one stick: left, up, right, down from `first` on.
uint64_t stick_bits(int16_t x, int16_t y, unsigned first) {
  // The operands are promoted to int, so -32768 compares correctly without being negated. Opposite
  // directions exclude each other, while a diagonal sets two bits: x = -20000 and y = 15000 with
  // `first` 16 set bits 16 and 17, which is 0x30000.
  uint64_t bits = 0;
  if (x <= -kStickThreshold) bits |= uint64_t{1} << first;
  if (y >= kStickThreshold) bits |= uint64_t{1} << (first + 1);
  if (x >= kStickThreshold) bits |= uint64_t{1} << (first + 2);
  if (y <= -kStickThreshold) bits |= uint64_t{1} << (first + 3);
  return bits;
}

// -32768 has no mirror image: the guest's range is -32767 to 32767.
int32_t stick_value(int16_t v) { return v == INT16_MIN ? -INT16_MAX : v; }

// Stores the low `bytes` bytes of `value` at offset `at`, lowest byte first whatever the host's
// byte order. Nothing is range-checked: the caller must keep at + bytes within the 40 bytes and
// `bytes` at 8 or less.
void put_le(std::array<uint8_t, kNpadFullKeyStateBytes>& out, size_t at, uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The hid family's state for one run. `pad` is null until set_pad_source is called. Being shared,
// it can be copied out under the lock and stays alive during a read even if the source is replaced
// meanwhile.
struct HidState {
  std::shared_ptr<platform::PadSource> pad;
};

// Derived from the clock, not counted per call, so two reads inside the same 96,000 ticks carry
// the same number. Ticks 96,000 to 191,999 give 1, and 192,000 gives 2.
uint64_t sampling_number() { return system_tick() / kTicksPerHidSample; }

// The argument is the address of the player id, not the id itself. The return value is the style
// set, with bit 0 for player 1 and no bits for other ids, so 0 here means no controller and not
// success.
Result<uint64_t> get_npad_style_set(lift::Interpreter& interp) {
  const uint32_t id = QV_TRY(read_guest_word(interp.machine.memory, arg_u64(interp, 0)));
  return id == 0 ? 1 : 0;
}

// Takes the output address in argument 0 and the address of the id in argument 1. The id is read
// first, so an unreadable one fails before anything is written. For ids other than 0 the host pad
// is not read at all.
Result<uint64_t> get_npad_full_key_state(lift::Interpreter& interp) {
  const uint32_t id = QV_TRY(read_guest_word(interp.machine.memory, arg_u64(interp, 1)));
  std::optional<platform::PadState> pad;
  if (id == 0) {
    // Read outside the family lock: the host's read may take a while.
    auto source = with_family_state<HidState>(interp, [](HidState& s) { return s.pad; });
    // No source was set for this run, so the host's own is used. It is not stored in the state,
    // and the next call chooses again.
    if (!source) source = platform::host_pad_source();
    pad = source->read();
  }
  // Being connected depends on the id alone. Player 1 with an empty `pad` is therefore reported as
  // connected and idle, while other players get just the sampling number.
  const auto bytes = npad_full_key_state(sampling_number(), id == 0, pad);
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), bytes));
  return 0;
}

// Also serves the NpadJoyDualState overload, which is given the same 40 bytes. Passing false for
// `connected` leaves everything after the sampling number zero, including the word at offset 32
// that marks a connected pad.
Result<uint64_t> get_npad_handheld_state(lift::Interpreter& interp) {
  const auto bytes = npad_full_key_state(sampling_number(), false, std::nullopt);
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), bytes));
  return 0;
}

// Overwrites all 64 bytes, so nothing the game left in its buffer can pass for mouse input. Unlike
// the pad states, this one has no running sampling number.
Result<uint64_t> get_nmouse_state(lift::Interpreter& interp) {
  static constexpr std::array<uint8_t, kNmouseStateBytes> kIdle{};
  QV_TRY(write_guest_bytes(interp.machine.memory, arg_u64(interp, 0), kIdle));
  return 0;
}

constexpr std::string_view kNoSensors = "no motion sensors";
constexpr std::string_view kNoVibration = "no vibration devices";
constexpr std::string_view kNoMouse = "no Joy-Con mouse";
constexpr std::string_view kNoMouseConfig = "no Joy-Con mouse to configure";
constexpr std::string_view kNoJoyCon = "no Joy-Con are attached";

// Rows of mangled guest symbol, handler and note. The GetNpadState overloads differ just in the
// parameter type inside the mangled name, so a separate row decides which handler serves which
// state type.
constexpr HleTableRow kHidRows[] = {
    {"_ZN2nn3hid14InitializeNpadEv", hle_return_zero, "the host controller needs no setup"},
    {"_ZN2nn3hid22SetSupportedNpadIdTypeEPKjm", hle_return_zero, "player 1 is always supported"},
    {"_ZN2nn3hid24SetSupportedNpadStyleSetENS_4util10BitFlagSetILi32ENS0_12NpadStyleTagEEE", hle_return_zero,
     "the host controller is a Pro Controller"},
    {"_ZN2nn3hid18SetNpadJoyHoldTypeENS0_15NpadJoyHoldTypeE", hle_return_zero, kNoJoyCon},
    {"_ZN2nn3hid15GetNpadStyleSetERKj", hle_handler<get_npad_style_set>, "player 1: Pro Controller; others: none"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj", hle_handler<get_npad_full_key_state>,
     "player 1 from the host controller (XInput pad 0)"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_17NpadHandheldStateERKj", hle_handler<get_npad_handheld_state>,
     "handheld is not connected on a PC"},
    {"_ZN2nn3hid12GetNpadStateEPNS0_16NpadJoyDualStateERKj", hle_handler<get_npad_handheld_state>, kNoJoyCon},
    {"_ZN2nn3hid23GetSixAxisSensorHandlesEPNS0_19SixAxisSensorHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
     "12NpadStyleTagEEE",
     hle_return_zero, kNoSensors},
    {"_ZN2nn3hid18StartSixAxisSensorERKNS0_19SixAxisSensorHandleE", hle_return_zero, kNoSensors},
    {"_ZN2nn3hid17StopSixAxisSensorERKNS0_19SixAxisSensorHandleE", hle_return_zero, kNoSensors},
    {"_ZN2nn3hid25SetGyroscopeZeroDriftModeERKNS0_19SixAxisSensorHandleERKNS0_22GyroscopeZeroDriftModeE",
     hle_return_zero, kNoSensors},
    {"_ZN2nn3hid22GetSixAxisSensorStatesEPNS0_18SixAxisSensorStateEiRKNS0_19SixAxisSensorHandleE", hle_return_zero,
     "no motion samples"},
    {"_ZN2nn3hid25GetVibrationDeviceHandlesEPNS0_21VibrationDeviceHandleEiRKjNS_4util10BitFlagSetILi32ENS0_"
     "12NpadStyleTagEEE",
     hle_return_zero, kNoVibration},
    {"_ZN2nn3hid25InitializeVibrationDeviceERKNS0_21VibrationDeviceHandleE", hle_return_zero, kNoVibration},
    {"_ZN2nn3hid22GetVibrationDeviceInfoEPNS0_19VibrationDeviceInfoERKNS0_21VibrationDeviceHandleE",
     hle_zero_u64_at_x0, kNoVibration},
    {"_ZN2nn3hid16InitializeNmouseEPvmii", hle_return_zero, kNoMouse},
    {"_ZN2nn3hid21ShowControllerSupportERKNS0_20ControllerSupportArgE", hle_return_zero,
     "the host controller is already connected"},
    {"_ZN2nn3hid16GetNmouseHandlesEPNS0_12NmouseHandleEij", hle_return_zero, kNoMouse},
    {"_ZN2nn3hid32SetNmouseButtonConfigJoyLeftJcmsERKNS0_29NmouseButtonConfigJoyLeftJcmsE", hle_return_zero,
     kNoMouseConfig},
    {"_ZN2nn3hid33SetNmouseButtonConfigJoyRightJcmsERKNS0_30NmouseButtonConfigJoyRightJcmsE", hle_return_zero,
     kNoMouseConfig},
    {"_ZN2nn3hid24SetNmousePointerPositionENS0_12NmouseHandleEii", hle_return_zero, "no Joy-Con mouse pointer"},
    {"_ZN2nn3hid16GetNmouseTypeSetEPNS_4util10BitFlagSetILi32ENS0_10NmouseTypeEEENS0_12NmouseHandleE",
     hle_zero_u32_at_x0, "no mouse types: none attached"},
    {"_ZN2nn3hid14GetNmouseStateEPNS0_11NmouseStateENS0_12NmouseHandleE", hle_handler<get_nmouse_state>,
     "an idle, disconnected mouse"},
};

// These need names alone, because register_hid gives them all the same handler and note. A method
// that must do real work belongs in kHidRows instead.
constexpr std::string_view kVibrationObjects[] = {
    "_ZN2nn3hid15VibrationPlayerC1Ev",
    "_ZN2nn3hid15VibrationPlayerD1Ev",
    "_ZN2nn3hid15VibrationPlayer18SetCurrentPositionEi",
    "_ZN2nn3hid15VibrationPlayer4PlayEv",
    "_ZN2nn3hid15VibrationPlayer4StopEv",
    "_ZN2nn3hid15VibrationPlayer7SetLoopEb",
    "_ZN2nn3hid15VibrationPlayer23SetVibrationFileAddressEPKvm",
    "_ZN2nn3hid23VibrationNodeConnectionC1Ev",
    "_ZN2nn3hid23VibrationNodeConnectionD1Ev",
    "_ZN2nn3hid23VibrationNodeConnection7ConnectEPNS0_13VibrationNodeES3_",
    "_ZN2nn3hid23VibrationNodeConnection10DisconnectEv",
    "_ZN2nn3hid13VibrationNode15SetModulationToEPKS1_RKNS0_19VibrationModulationE",
    "_ZN2nn3hid13VibrationNode6UpdateEv",
    "_ZN2nn3hid15VibrationWriterD1Ev",
    "_ZN2nn3hid14VibrationMixerC1Ev",
    "_ZN2nn3hid14VibrationMixerD1Ev",
    "_ZN2nn3hid15VibrationTargetC1Ev",
    "_ZN2nn3hid15VibrationTargetD1Ev",
    "_ZN2nn3hid15VibrationTarget24SetVibrationDeviceHandleERKNS0_21VibrationDeviceHandleE",
};

}  // namespace

// Bits 0 to 15 are buttons, 16 to 19 the left stick and 20 to 23 the right stick, so the parts can
// be joined with OR. The triggers are analogue and fill bits 8 and 9, which kButtonBits skips. The
// host's A button with the left trigger at 65 gives bits 1 and 8, 0x102.
uint64_t npad_buttons(const platform::PadState& pad) {
  uint64_t bits = 0;
  for (const auto& [host, guest] : kButtonBits)
    if (pad.buttons & host) bits |= uint64_t{1} << guest;
  if (pad.left_trigger >= kTriggerThreshold) bits |= uint64_t{1} << 8;
  if (pad.right_trigger >= kTriggerThreshold) bits |= uint64_t{1} << 9;
  return bits | stick_bits(pad.left_x, pad.left_y, 16) | stick_bits(pad.right_x, pad.right_y, 20);
}

// Layout: the sampling number at 0, the buttons at 8, four 32-bit stick axes from 16 to 31 and the
// connection word at 32. The last four bytes stay zero.
std::array<uint8_t, kNpadFullKeyStateBytes> npad_full_key_state(uint64_t sampling_number, bool connected,
                                                                 const std::optional<platform::PadState>& pad) {
  std::array<uint8_t, kNpadFullKeyStateBytes> out{};
  put_le(out, 0, sampling_number, 8);
  if (!connected) return out;
  if (pad) {
    put_le(out, 8, npad_buttons(*pad), 8);
    const int16_t sticks[] = {pad->left_x, pad->left_y, pad->right_x, pad->right_y};
    // Widening to 32 bits before the cast keeps the sign. A reading of -32768 becomes -32767, or
    // 0xFFFF8001, and is stored as 01 80 FF FF.
    for (size_t i = 0; i < 4; ++i) put_le(out, 16 + 4 * i, static_cast<uint32_t>(stick_value(sticks[i])), 4);
  }
  // Stands outside the test for `pad`, so that player 1 does not appear to disconnect when the
  // host pad is missing.
  put_le(out, 32, 3, 4);  // connected and wired
  return out;
}

// The source is swapped under the family lock. A read already under way finishes on its own copy
// of the old source, and the next call sees the new one. A null source brings back the host's own.
void set_pad_source(lift::Interpreter& interp, std::shared_ptr<platform::PadSource> source) {
  with_family_state<HidState>(interp, [&](HidState& s) { s.pad = std::move(source); });
}

void register_hid(HleRegistry& registry) {
  registry_add_rows(registry, kHidRows);
  for (const auto name : kVibrationObjects) registry_add(registry, name, hle_return_zero, "no vibration devices to drive");
}

}  // namespace qv::boot
