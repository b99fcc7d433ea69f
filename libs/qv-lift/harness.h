#pragma once
// The verification program: the lifted functions followed by a main that runs each once from
// the fixed start state (see verification_state.h) and prints every register afterwards, and
// after the line of a function that accessed memory outside the guest's, its fault count.

#include <span>
#include <string>
#include <string_view>

#include <vector>

#include "qv-core/error.h"
#include "qv-lift/decoded_text.h"
#include "qv-lift/scan.h"

namespace qv::lift {

// The runs the program makes, each printing one line: a function (a piece that starts one and
// the pieces after it that do not) runs through its pieces until control leaves them when none
// of them calls; otherwise each piece runs alone, as a call ends a run.
std::vector<std::span<const ScannedFunction>> harness_runs(std::span<const ScannedFunction> pieces);
// The interpreter's view of one run: the instructions of its pieces, entered at the first.
FunctionView run_view(std::span<const ScannedFunction> run);

// The program text (campaign.c); it includes qv_aarch64.h and qv_dispatch.h. Refuses a module
// name that is not a C identifier, as emit_c_module does.
Result<std::string> emit_test_harness(std::string_view name, std::span<const ScannedFunction> functions);

}  // namespace qv::lift
