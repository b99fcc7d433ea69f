#pragma once
// NVN proc binding and the state the NVN families share: every NVN procedure
// reaches the host as a run-time host function slot named "nvn:" + its name;
// plain setters are recorded per object, getters answer from those records,
// and the device and queue handlers keep host facts about objects here.
//
// Sections: the family state; the shared operations; the shared handlers;
// the device family's handlers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qv-boot/hle/registry.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

// ---- The family state ----------------------------------------------------------------

// The words of one recorded setter call: x1 to x7, then the low 64 bits of v0 to v3.
inline constexpr size_t kSetterWords = 11;
using SetterWords = std::array<uint64_t, kSetterWords>;
// Per object, per procedure name (without "nvn:"): the last call's words.
using SetterRecords = std::map<uint64_t, std::map<std::string, SetterWords, std::less<>>>;

struct NvnRecords {
  // Host facts about objects: "flags", "live", "kind"; object 0 holds "debug_domain".
  std::map<uint64_t, std::map<std::string, uint64_t, std::less<>>> properties;
  SetterRecords calls;
  std::map<uint64_t, std::string> labels;  // the last debug label of each object
  std::map<uint32_t, uint64_t> answered;   // device properties nvnDeviceGetInteger answered
};

// ---- Shared operations ------------------------------------------------------------------
// Each takes the extension lock for its own lookup or update only, so a handler
// calls them one after another and never from inside another family's `with`.

// The name of the slot the pc stands on, every leading "nvn:" removed; empty
// when the pc is not on a slot. The view lives until the slot table grows.
std::string_view nvn_proc_name_view(const lift::Interpreter& interp);
std::string nvn_proc_name_at_pc(const lift::Interpreter& interp);
// The same for a slot given by index; empty past the last slot.
std::string nvn_member_name(const lift::Interpreter& interp, uint32_t slot);
// A getter's name with its first "Get" made "Set".
std::string setter_name_for(std::string_view getter);

// The words last recorded for (object, setter name without "nvn:"); none when
// that setter was never called on the object or a SetDefaults call cleared it.
std::optional<SetterWords> recorded_setter_args(lift::Interpreter& interp, uint64_t object, std::string_view name);
std::optional<SetterWords> nvn_recorded_call(lift::Interpreter& interp, uint64_t object, std::string_view name);
std::optional<uint64_t> nvn_recorded_value(lift::Interpreter& interp, uint64_t object, std::string_view name);
// The object's recorded calls become a copy of the builder's; its "kind" is 1
// for "queue", else 0.
void adopt_builder_state(lift::Interpreter& interp, uint64_t object, uint64_t builder, std::string_view kind);
// The object's recorded calls become a copy of the builder's, nothing else.
void adopt_setter_records(lift::Interpreter& interp, uint64_t object, uint64_t builder);
void set_nvn_property(lift::Interpreter& interp, uint64_t object, std::string_view key, uint64_t value);
std::optional<uint64_t> nvn_property(lift::Interpreter& interp, uint64_t object, std::string_view key);
std::optional<uint64_t> nvn_object_flags(lift::Interpreter& interp, uint64_t object);

// ---- Shared handlers ------------------------------------------------------------------------

// x0 = name: the slot of "nvn:" + name, logging the request.
Result<uint64_t> nvn_bootstrap_loader(lift::Interpreter& interp);
// x1 = name: the same without a log line; 0 for an empty name.
Result<uint64_t> nvn_device_get_proc_address(lift::Interpreter& interp);
// Records x1..x7 and d0..d3 under (x0, the called proc); a SetDefaults proc
// first forgets every record of x0.
void nvn_record_setter(HleResult& result, lift::Interpreter& interp);
// Word 0 of the matching setter's record on x0, or the "never set" text.
Result<uint64_t> nvn_recorded_getter(lift::Interpreter& interp);
// x1 = label or 0: kept for diagnostics.
Result<uint64_t> nvn_set_debug_label(lift::Interpreter& interp);

// Adds each row as an exact "nvn:" + name row; the rows' names are written without "nvn:".
void register_nvn_rows(HleRegistry& registry, std::span<const HleTableRow> rows);

// Names are read up to 256 bytes with their NUL.
inline constexpr uint64_t kNvnNameBound = 256;

// ---- The device family (device.cpp) -----------------------------------------------------

// The value of device property `property`, when the host has established it.
std::optional<uint32_t> nvn_device_integer(uint32_t property);
// The guest system tick in nanoseconds, one second above zero at the clock's start.
uint64_t nvn_timestamp_ns();

}  // namespace qv::boot
