#pragma once
// The C emitter: one C function per discovered guest function, each a loop around a switch on
// the guest pc with a budget test per segment, and the tables that map guest addresses to them.
//
// Return protocol of an emitted function: 1 to continue dispatch at cpu->pc (a call, a return,
// an indirect or outside branch, or a segment that ran out of budget with cpu->svc = -2); 0 after
// a trap (a supervisor call with cpu->svc set, or a halt with cpu->halted and halt_reason set).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qv-core/error.h"
#include "qv-lift/decoder.h"
#include "qv-lift/jump_table.h"
#include "qv-lift/scan.h"

namespace qv::lift {

// The fixed text of qv_dispatch.h (the qv_func_entry record).
std::string_view dispatch_header_text();

// Whether `name` may stand in C identifiers: a letter or '_', then letters, digits or '_'.
bool is_c_identifier(std::string_view name);

// Appends the C text of one instruction at `pc` of `function`; `table` is the jump table of the
// instruction's block, when discovery found one.
void emit_instruction(std::string& out, const Instruction& instruction, uint64_t pc,
                      const ScannedFunction& function, const JumpTable* table);

// The C function name of a guest function: "qv_fn_" and the entry in at least 8 hex digits.
std::string function_name(uint64_t entry);

// One shard's C text (banner, functions, both address tables). The module name becomes part of
// C identifiers, so a name that is not a C identifier is refused.
Result<std::string> emit_c_module(std::string_view name, std::span<const ScannedFunction> functions);

}  // namespace qv::lift
