#pragma once
// The verification program: the lifted functions followed by a main that runs each once from
// the fixed start state (see verification_state.h) and prints every register afterwards, and
// after the line of a function that accessed memory outside the guest's, its fault count.

#include <span>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-lift/scan.h"

namespace qv::lift {

// The program text (campaign.c); it includes qv_aarch64.h and qv_dispatch.h. Refuses a module
// name that is not a C identifier, as emit_c_module does.
Result<std::string> emit_test_harness(std::string_view name, std::span<const ScannedFunction> functions);

}  // namespace qv::lift
