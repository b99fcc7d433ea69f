/* Tables whose index is masked to its low bits: clang drops the range check of x % 2^k and
   x & (2^k - 1) when every value has a case, so the AND is the only bound; gcc still compares.
   Freestanding: linked with no C library. */

volatile int sink;

__attribute__((noinline)) int g(int x) {
  sink = x;
  return x * 3 + 1;
}

#define EIGHT_CASES(base)                  \
  case base + 0: return g(y);              \
  case base + 1: return g(y + 7) + 3;      \
  case base + 2: sink = y; return 11;      \
  case base + 3: return g(y * 5);          \
  case base + 4: return g(y) * 19;         \
  case base + 5: return g(2) * 2;          \
  case base + 6: sink = y + 1; return 31;  \
  case base + 7: return g(y - 9);

int low_bits(unsigned x, int y) {
  switch (x & 15) {
    EIGHT_CASES(0)
    EIGHT_CASES(8)
  }
  return 0;
}

int remainder8(unsigned x, int y) {
  switch (x % 8) {
    EIGHT_CASES(0)
  }
  return 0;
}

/* Not a power of two: the remainder is a multiply and subtract, and both compilers still
   compare it with the last case. */
int remainder7(unsigned x, int y) {
  switch (x % 7) {
    case 0: return g(y);
    case 1: return g(y + 7) + 3;
    case 2: sink = y; return 11;
    case 3: return g(y * 5);
    case 4: return g(y) * 19;
    case 5: return g(2) * 2;
    case 6: sink = y + 1; return 31;
  }
  return 0;
}

/* A 64-bit index: the mask is an AND of the X register. */
int wide_low_bits(unsigned long x, int y) {
  switch (x & 7) {
    EIGHT_CASES(0)
  }
  return 0;
}

int entry(int x) {
  return low_bits((unsigned)x, x) + remainder8((unsigned)x, x) + wide_low_bits((unsigned long)x * 3, x) +
         remainder7((unsigned)x, x);
}
