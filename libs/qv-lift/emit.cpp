#include "qv-lift/emit.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "qv-core/version.h"
#include "qv-lift/emit_text.h"

namespace qv::lift {
namespace {

constexpr std::string_view kDispatchHeader =
    "/* Dispatch interface shared by generated modules and qv-runtime. */\n"
    "#ifndef QV_DISPATCH_H\n"
    "#define QV_DISPATCH_H\n"
    "\n"
    "#include \"qv_aarch64.h\"\n"
    "\n"
    "typedef struct qv_func_entry {\n"
    "    qv_u64 address;\n"
    "    int (*fn)(Cpu *cpu);\n"
    "} qv_func_entry;\n"
    "\n"
    "#endif /* QV_DISPATCH_H */\n";

using namespace emit_detail;

// A block of this function is reached by its label (the dispatch switch would send pc there
// too), so the C compiler sees the loop; anything else goes back to the dispatcher.
std::string continue_or_leave(const ScannedFunction& fn, uint64_t target) {
  return fn.has_block(target) ? fmt::format("goto L_{:x};", target) : "return 1;";
}

std::string branch_to(const ScannedFunction& fn, uint64_t target) {
  return fmt::format("cpu->pc = {}; {}", u64_text(target), continue_or_leave(fn, target));
}

// ---- branches and system ---------------------------------------------------------------------

void emit_branch(Writer& w, const Instruction& i, uint64_t pc, const ScannedFunction& fn, const JumpTable* table) {
  switch (i.kind) {
    case Kind::B:
      w.comment("b 0x{:x}", i.target);
      w.line(branch_to(fn, i.target));
      break;
    case Kind::Bl:
      w.comment("bl 0x{:x}", i.target);
      w.linef("cpu->x[30] = {};", u64_text(pc + 4));
      w.linef("cpu->pc = {};", u64_text(i.target));
      w.line("return 1;");
      break;
    case Kind::BCond:
      w.comment("b.{} 0x{:x}", cond_suffix(i.cond), i.target);
      w.linef("if (qv_cond(cpu, {})) {{ {} }}", static_cast<unsigned>(i.cond), branch_to(fn, i.target));
      break;
    case Kind::Cbz:
      w.comment("{} x{}, 0x{:x}", i.nonzero ? "cbnz" : "cbz", i.rt, i.target);
      w.linef("if (({} {} 0ULL)) {{ {} }}", cut_to_width(i.sf, read_x(i.rt)), i.nonzero ? "!=" : "==", branch_to(fn, i.target));
      break;
    case Kind::Tbz:
      w.comment("{} x{}, #{}, 0x{:x}", i.nonzero ? "tbnz" : "tbz", i.rt, i.bit, i.target);
      w.linef("if (((({} >> {}) & 1ULL) {} 0ULL)) {{ {} }}", read_x(i.rt), i.bit, i.nonzero ? "!=" : "==",
              branch_to(fn, i.target));
      break;
    case Kind::Br:
      if (table) {
        w.comment("br x{} via jump table 0x{:x}, {} entries", i.rn, table->table, table->entries);
        w.linef("switch ({}) {{", read_x(i.rn));
        for (uint64_t t : table->targets) w.linef("case {}: {}", u64_text(t), branch_to(fn, t));
        w.linef("default: cpu->pc = {}; return 1; /* table target not recovered */", read_x(i.rn));
        w.line("}");
      } else {
        w.comment("br x{} (unresolved)", i.rn);
        w.linef("cpu->pc = {};", read_x(i.rn));
        w.line("return 1;");
      }
      break;
    case Kind::Blr:
      w.comment("blr x{}", i.rn);
      w.linef("cpu->pc = {};", read_x(i.rn));
      w.linef("cpu->x[30] = {};", u64_text(pc + 4));
      w.line("return 1;");
      break;
    case Kind::Ret:
      w.comment("ret x{}", i.rn);
      w.linef("cpu->pc = {};", read_x(i.rn));
      w.line("return 1;");
      break;
    default: break;
  }
}

void emit_unsupported(Writer& w, const Instruction& i, uint64_t pc) {
  w.comment("UNSUPPORTED 0x{:08x}", i.word);
  w.linef("qv_halt(cpu, {}, \"unsupported instruction 0x{:08x}\");", u64_text(pc), i.word);
  w.line("return 0;");
}

void emit_system(Writer& w, const Instruction& i, uint64_t pc) {
  switch (i.kind) {
    case Kind::Nop:
      w.comment("nop");
      return;
    case Kind::Mrs:
      w.comment("mrs");
      w.linef("{{ qv_u64 qv_t0 = 0; if (!qv_mrs(cpu, {}, {}u, &qv_t0)) return 0; {} }}", u64_text(pc), i.sysreg,
              write_x(i.rt, "qv_t0"));
      return;
    case Kind::Msr:
      w.comment("msr");
      w.linef("if (!qv_msr(cpu, {}, {}u, {})) return 0;", u64_text(pc), i.sysreg, read_x(i.rt));
      return;
    case Kind::Svc:
      w.comment("svc");
      w.linef("cpu->svc = {};", i.imm);
      w.linef("cpu->pc = {};", u64_text(pc + 4));
      w.line("return 0;");
      return;
    default: return;
  }
}

}  // namespace

std::string_view dispatch_header_text() { return kDispatchHeader; }

bool is_c_identifier(std::string_view name) {
  if (name.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

void emit_instruction(std::string& out, const Instruction& i, uint64_t pc, const ScannedFunction& fn,
                      const JumpTable* table) {
  Writer w(out, pc);
  switch (kind_info(i.kind).family) {
    case KindFamily::Branch: return emit_branch(w, i, pc, fn, table);
    case KindFamily::System: return emit_system(w, i, pc);
    case KindFamily::Integer: return emit_integer(w, i);
    case KindFamily::Memory: return emit_memory(w, i);
    case KindFamily::Fp: return emit_fp(w, i);
    case KindFamily::Simd: return emit_simd(w, i);
    case KindFamily::Undecoded: return emit_unsupported(w, i, pc);
  }
}

std::string function_name(uint64_t entry) { return fmt::format("qv_fn_{:08x}", entry); }

namespace {

bool is_call(Kind k) { return kind_info(k).call(); }

std::vector<uint64_t> case_addresses(const ScannedFunction& fn) {
  std::vector<uint64_t> out;
  for (const auto& block : fn.blocks) {
    out.push_back(block.start);
    for (size_t k = 0; k + 1 < block.instructions.size(); ++k)
      if (is_call(block.instructions[k].instruction.kind)) out.push_back(block.instructions[k].address + 4);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void emit_block_end(std::string& out, const ScannedFunction& fn, const ScannedBlock& block) {
  const auto fall = std::find_if(block.edges.begin(), block.edges.end(),
                                 [](const Edge& e) { return e.kind == EdgeKind::FallThrough; });
  if (!block.terminated && fall != block.edges.end() && fall->target) {  // cut: on into the next piece
    fmt::format_to(std::back_inserter(out), "    {}\n", branch_to(fn, *fall->target));
    return;
  }
  if (!block.instructions.empty() && kind_info(block.instructions.back().instruction.kind).conditional()) {
    if (fall != block.edges.end() && fall->target) {
      fmt::format_to(std::back_inserter(out), "    {}\n", branch_to(fn, *fall->target));
    } else {
      fmt::format_to(std::back_inserter(out), "    cpu->pc = {};\n    return 1;\n",
                     u64_text(block.instructions.back().address + 4));
    }
    return;
  }
  if (block.terminated) return;
  const uint64_t at = block.instructions.empty() ? block.start : block.instructions.back().address + 4;
  fmt::format_to(std::back_inserter(out), "    qv_halt(cpu, {}, \"block ended before a terminator\");\n", u64_text(at));
  out += "    return 0;\n";
}

void emit_function(std::string& out, const ScannedFunction& fn, std::span<const uint64_t> cases) {
  size_t instructions = 0;
  for (const auto& b : fn.blocks) instructions += b.instructions.size();
  const std::string name = function_name(fn.entry);
  fmt::format_to(std::back_inserter(out),
                 "/* guest 0x{:x}: {} block(s), {} instruction(s), {}, {} jump table(s) */\n"
                 "int {}(Cpu *cpu)\n{{\n"
                 "    /* Entered at cpu->pc: 0x{:x} or any block below it. */\n"
                 "    for (;;) {{\n"
                 "        switch (cpu->pc) {{\n",
                 fn.entry, fn.blocks.size(), instructions, fn.complete ? "complete" : "partial", fn.jump_tables, name,
                 fn.entry);
  for (uint64_t a : cases) fmt::format_to(std::back_inserter(out), "        case 0x{0:x}ULL: goto L_{0:x};\n", a);
  out += "        default: return 1; /* pc left this function */\n        }\n";

  std::map<uint64_t, unsigned> labels;
  std::vector<std::string> repeated;  // labels no case line reaches
  const auto segment_start = [&](uint64_t pc, size_t length) {
    unsigned& count = labels[pc];
    std::string label = fmt::format("L_{:x}", pc);
    if (count > 0) {
      label += fmt::format("__{}", count);
      repeated.push_back(label);
    }
    ++count;
    fmt::format_to(std::back_inserter(out),
                   "    {0}:\n    if ((cpu->budget -= {1}) < 0) {{ cpu->budget += {1}; cpu->pc = {2}; cpu->svc = -2; "
                   "return 1; }}\n",
                   label, length, u64_text(pc));
  };
  for (const auto& block : fn.blocks) {
    const auto& ins = block.instructions;
    if (ins.empty()) segment_start(block.start, 0);
    for (size_t k = 0; k < ins.size(); ++k) {
      if (k == 0 || is_call(ins[k - 1].instruction.kind)) {
        size_t end = k;
        while (end < ins.size() && !is_call(ins[end].instruction.kind)) ++end;
        const size_t length = (end < ins.size() ? end + 1 : end) - k;
        segment_start(ins[k].address, length);
      }
      const JumpTable* table = block.jump_table ? &*block.jump_table : nullptr;
      emit_instruction(out, ins[k].instruction, ins[k].address, fn, table);
    }
    emit_block_end(out, fn, block);
  }
  // C compilers warn about labels nothing jumps to; these keep the repeats referenced.
  for (const auto& label : repeated) fmt::format_to(std::back_inserter(out), "    if (0) goto {};\n", label);
  out += "    }\n}\n\n";
}

}  // namespace

Result<std::string> emit_c_module(std::string_view name, std::span<const ScannedFunction> functions) {
  if (!is_c_identifier(name)) return fail("module name \"{}\" is not a C identifier", name);
  size_t blocks = 0, instructions = 0;
  for (const auto& fn : functions) {
    blocks += fn.blocks.size();
    for (const auto& b : fn.blocks) instructions += b.instructions.size();
  }
  // Each function's entry points feed both its switch and the module's block table.
  std::vector<std::vector<uint64_t>> cases;
  cases.reserve(functions.size());
  for (const auto& fn : functions) cases.push_back(case_addresses(fn));
  std::string out;
  fmt::format_to(std::back_inserter(out),
                 "/* {}_lift.c - machine-generated by qv-lift {} - do not edit.\n"
                 "*\n"
                 "* Every function returns 1 to continue dispatch and 0 after a trap.\n"
                 "* Blocks: {}, instructions: {}\n"
                 "*/\n"
                 "\n"
                 "#include \"qv_aarch64.h\"\n"
                 "#include \"qv_dispatch.h\"\n"
                 "\n",
                 name, qv::kVersion, blocks, instructions);
  for (size_t f = 0; f < functions.size(); ++f) emit_function(out, functions[f], cases[f]);

  fmt::format_to(std::back_inserter(out), "const qv_func_entry {}_functions[] = {{\n", name);
  for (const auto& fn : functions)
    fmt::format_to(std::back_inserter(out), "    {{ 0x{:x}ULL, {} }},\n", fn.entry, function_name(fn.entry));
  fmt::format_to(std::back_inserter(out), "    {{ 0ULL, 0 }}\n}};\nconst unsigned {}_function_count = {}u;\n", name,
                 functions.size());

  size_t rows = 0;
  fmt::format_to(std::back_inserter(out), "const qv_func_entry {}_blocks[] = {{\n", name);
  for (size_t f = 0; f < functions.size(); ++f) {
    const std::string fn_name = function_name(functions[f].entry);
    for (uint64_t a : cases[f]) fmt::format_to(std::back_inserter(out), "    {{ 0x{:x}ULL, {} }},\n", a, fn_name);
    rows += cases[f].size();
  }
  fmt::format_to(std::back_inserter(out), "    {{ 0ULL, 0 }}\n}};\nconst unsigned {}_block_count = {}u;\n", name,
                 rows);
  return out;
}

}  // namespace qv::lift
