#pragma once
// Display names of enumerations that task logs, the diagnostics text and
// reports print.

#include <cstdint>
#include <string_view>

namespace tarnwick {

enum class StepState : uint8_t { Pending, Active, Done, Skipped, Failed };
enum class TaskKind : uint8_t { Detect, Decode, Pipeline, Boot, Engine, Repair };
// The severity of a diagnostics check.
enum class Severity : uint8_t { Ok, Info, Warn, Error };

std::string_view display_name(StepState s);
std::string_view display_name(TaskKind k);
std::string_view display_name(Severity s);

}  // namespace tarnwick
