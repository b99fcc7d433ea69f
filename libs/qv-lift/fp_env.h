#pragma once
// The guest's floating-point environment (FPCR.RMode, FZ, DN) and a scope
// that puts the host's SSE unit into the matching rounding and flush state.

#include <cstdint>

namespace qv::lift {

enum class FpRounding : uint8_t { Nearest = 0, PlusInf = 1, MinusInf = 2, Zero = 3 };

struct FpEnv {
  FpRounding rounding = FpRounding::Nearest;
  bool flush = false;        // FPCR.FZ: subnormal inputs and results become zero
  bool default_nan = false;  // FPCR.DN: every NaN result is the default NaN

  static FpEnv from_fpcr(uint64_t fpcr) {
    return FpEnv{static_cast<FpRounding>((fpcr >> 22) & 3), ((fpcr >> 24) & 1) != 0, ((fpcr >> 25) & 1) != 0};
  }
  bool is_default() const { return rounding == FpRounding::Nearest && !flush; }
};

// While alive, host float and double arithmetic rounds as `env` says and
// flushes tiny results to zero under FZ (the host, like Arm, detects
// tininess before rounding). Inputs are flushed by the callers, not here.
class HostFpScope {
 public:
  explicit HostFpScope(FpEnv env) {
    if (env.is_default()) return;
#if defined(__x86_64__) || defined(__i386__)
    static constexpr uint32_t kRc[4] = {0u << 13, 2u << 13, 1u << 13, 3u << 13};  // RN, up, down, toward zero
    __asm__ volatile("stmxcsr %0" : "=m"(saved_) : : "memory");
    uint32_t mxcsr = (saved_ & ~(uint32_t{0xe000})) | kRc[static_cast<unsigned>(env.rounding)] | (env.flush ? 0x8000u : 0u);
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr) : "memory");
    active_ = true;
#else
#error "set the host rounding and flush-to-zero state here"
#endif
  }
  ~HostFpScope() {
#if defined(__x86_64__) || defined(__i386__)
    if (active_) __asm__ volatile("ldmxcsr %0" : : "m"(saved_) : "memory");
#endif
  }
  HostFpScope(const HostFpScope&) = delete;
  HostFpScope& operator=(const HostFpScope&) = delete;

 private:
  uint32_t saved_ = 0;
  bool active_ = false;
};

}  // namespace qv::lift
