#pragma once
// The AArch64 oracle: runs instruction sequences on qemu-aarch64 through one
// generic runner program and reports the machine state after each, so the
// interpreter's results can be held against code nobody here wrote.
//
// The runner maps a data area at kDataBase, the same guest address that
// interpreter_for() gives the same bytes, so loads and stores compare too.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::oracle {

inline constexpr uint64_t kDataBase = 0x10000000;
inline constexpr uint64_t kDataBytes = 0x4000;
// The runner's code area; every case's first word sits at kWordsAt.
inline constexpr uint64_t kCodeBase = 0x200000;
inline constexpr uint64_t kWordsAt = kCodeBase + 0x10000;

// The part of the machine a case starts from and ends with.
struct MachineState {
  std::array<uint64_t, 31> x{};
  uint64_t sp = kDataBase + kDataBytes;
  uint64_t nzcv = 0;  // N Z C V in bits 3..0, as the interpreter keeps them
  std::array<lift::VReg, 32> v{};
  uint64_t fpcr = 0;
  uint64_t fpsr = 0;  // reported, never compared: cumulative flags are not modelled
};

struct OracleCase {
  MachineState start;
  std::vector<uint32_t> words;  // executed in order, falling through
  std::vector<uint8_t> data;    // start of the data area; the rest is zero
};

struct OracleOutcome {
  MachineState state;
  uint64_t data_digest = 0;  // of the whole data area
};

// True when the cross compiler and qemu-aarch64 are installed.
bool oracle_available();

// The runner program, built once per runner source and kept in the build folder.
Result<std::filesystem::path> runner_program();

// Runs every case in one qemu process; one outcome per case, in order.
Result<std::vector<OracleOutcome>> run_oracle(std::span<const OracleCase> cases);

// FNV-1a over the area's 64-bit little-endian words (the runner's digest).
uint64_t data_digest(std::span<const uint8_t> area);

// The "case N ..." lines of the runner (the same form the verification tests print), one
// outcome per case.
Result<std::vector<OracleOutcome>> parse_outcome_lines(std::string_view output, size_t expected);

// An interpreter in the case's start state, its memory reaching just past the data area, the
// case's words at kWordsAt as the runner places them.
Result<lift::Interpreter> interpreter_for(const OracleCase& c);
// Puts an interpreter made by interpreter_for() into another case's start state.
Result<void> reset_to(lift::Interpreter& interp, const OracleCase& c);
OracleOutcome outcome_of(const lift::Interpreter& interp);

// The fields that differ, one "name: oracle X, interpreter Y" line each; empty when
// x, sp, nzcv, v, fpcr and the data digest all agree.
std::string compare_outcomes(const OracleOutcome& oracle, const OracleOutcome& interp);

}  // namespace qv::oracle
