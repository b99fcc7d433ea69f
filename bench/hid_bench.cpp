// nn::hid::GetNpadState for player 1 through the host's own pad source (SDL
// on Linux), as the guest's call reaches the handler: with a virtual game
// controller attached, and with none, when every call looks for a new one.

#include <benchmark/benchmark.h>

#include "libs/qv-platform/tests/posix/virtual_pad.h"
#include "qv-boot/env/hid.h"
#include "qv-boot/hle/abi.h"
#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"

namespace {

using namespace qv::boot;

constexpr const char* kGetNpadState = "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj";
constexpr uint64_t kOut = 0x100, kId = 0x200;

void call_get_npad_state(benchmark::State& state) {
  const HleRegistry registry = build_registry();
  const auto entry = registry_lookup(registry, kGetNpadState);
  auto interp = qv::lift::Interpreter::create(0x1000);
  if (!entry || !interp || !write_guest_u32(interp->machine.memory, kId, 0)) {
    state.SkipWithError("no GetNpadState row or guest memory");
    return;
  }
  qv::boot::own_host(*interp);
  HleResult result;
  for (auto _ : state) {
    interp->cpu.x[0] = kOut;
    interp->cpu.x[1] = kId;
    entry->handler(result, *interp);
    benchmark::DoNotOptimize(result);
  }
  if (!result.is<HleResult::Ok>()) state.SkipWithError("GetNpadState stopped the run");
}

void BM_GetNpadStateSdlController(benchmark::State& state) {
  qv::platform::testing::VirtualPad pad;
  if (const auto failed = pad.attach(); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  pad.set({SDL_CONTROLLER_BUTTON_A}, {.left_x = 12000, .left_trigger = 20000});
  call_get_npad_state(state);
}
BENCHMARK(BM_GetNpadStateSdlController);

void BM_GetNpadStateSdlNoController(benchmark::State& state) {
  qv::platform::testing::VirtualPad pad;  // SDL's joystick layer up, nothing attached
  call_get_npad_state(state);
}
BENCHMARK(BM_GetNpadStateSdlNoController);

}  // namespace

BENCHMARK_MAIN();
