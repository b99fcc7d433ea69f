/*
 * Looks up printable names by using the enumeration value as an index, so each table must keep its
 * enum's order and length. A value past the end makes at() throw std::out_of_range.
 */
#include "tarnwick/settings/names.h"

#include <array>

namespace tarnwick {

namespace {
constexpr std::array<std::string_view, 5> kStepStates = {"Pending", "Active", "Done", "Skipped", "Failed"};
constexpr std::array<std::string_view, 6> kTaskKinds = {"Detect", "Decode", "Pipeline", "Boot", "Engine", "Repair"};
constexpr std::array<std::string_view, 4> kSeverities = {"Ok", "Info", "Warn", "Error"};
}  // namespace

std::string_view display_name(StepState s) { return kStepStates.at(static_cast<size_t>(s)); }
std::string_view display_name(TaskKind k) { return kTaskKinds.at(static_cast<size_t>(k)); }
std::string_view display_name(Severity s) { return kSeverities.at(static_cast<size_t>(s)); }

}  // namespace tarnwick
