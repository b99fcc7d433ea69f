/* AdvSIMD guest loop: integer and floating-point lane arithmetic on registers, n iterations. */
#include <arm_neon.h>
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) unsigned simd_loop(unsigned n, unsigned seed) {
  /* Every start value comes from the seed, so the loop needs no constants from memory. */
  uint32x4_t a = vdupq_n_u32(seed), b = vdupq_n_u32(seed * 0x9e3779b9u);
  uint16x8_t c = vdupq_n_u16(3), d = vdupq_n_u16(7);
  float32x4_t f = vdupq_n_f32(1.0f), g = vdupq_n_f32(1.0f + (float)seed * 1e-7f), h = vdupq_n_f32(0.5f);
  for (unsigned i = 0; i < n; ++i) {
    a = vaddq_u32(a, b);
    c = vmulq_u16(c, d);
    b = veorq_u32(b, vshrq_n_u32(a, 3));
    f = vfmaq_f32(h, f, g);
    g = vmaxnmq_f32(g, h);
  }
  return vgetq_lane_u32(a, 1) ^ vgetq_lane_u16(c, 2) ^ vgetq_lane_u32(b, 0) ^ (unsigned)vgetq_lane_f32(f, 3);
}

int main(int argc, char **argv) {
  unsigned n = argc > 1 ? (unsigned)strtoul(argv[1], 0, 0) : 1000;
  printf("%08x\n", simd_loop(n, (unsigned)argc));
  return 0;
}
