/* Switches on a remainder inside a loop. clang compares the remainder with the last case on one
   register and zero-extends a copy of it with an AND before the table load, so the mask stands
   nearer the load than the compare that bounds the table. Freestanding: linked with no C
   library. */

volatile int sink;

__attribute__((noinline)) int g(int x) {
  sink = x;
  return x * 3 + 1;
}

__attribute__((noinline)) int h(int x, int y) {
  sink = x ^ y;
  return x - y;
}

#define FOURTEEN_CASES(v, acc)           \
  case 0: acc += g((int)v); break;       \
  case 1: acc ^= h((int)v, 7); break;    \
  case 2: sink = (int)v; acc += 11; break; \
  case 3: acc -= g((int)(v >> 3)); break; \
  case 4: acc += h((int)v, 19) * 3; break; \
  case 5: acc ^= g(2) * 2; break;        \
  case 6: sink = (int)acc; acc += 31; break; \
  case 7: acc += h(3, (int)v); break;    \
  case 8: acc ^= g((int)v + 5); break;   \
  case 9: acc -= h((int)v, 9) - 1; break; \
  case 10: sink = 3; acc += 2; break;    \
  case 11: acc += g((int)v) + h((int)v, 2); break; \
  case 12: acc ^= v >> 7; sink = 12; break; \
  case 13: acc += g((int)acc); break;

/* The index from the top bits of a generator's state. */
unsigned long top_bits(unsigned long s, unsigned n) {
  unsigned long acc = 0;
  for (unsigned i = 0; i < n; ++i) {
    s = s * 6364136223846793005ul + 1442695040888963407ul;
    switch ((s >> 59) % 14) { FOURTEEN_CASES(s, acc) }
  }
  return acc;
}

/* The index from a counter. */
unsigned long counter(unsigned x, unsigned n) {
  unsigned long acc = 0;
  for (unsigned i = 0; i < n; ++i, x += 5) {
    switch (x % 14) { FOURTEEN_CASES(x, acc) }
  }
  return acc;
}

int entry(void) { return (int)(top_bits(1, 100) + counter(3, 100)); }
