/* A switch whose cases are cold: clang moves the table code out of line, more than 384 bytes
   behind its range check (CMP, then B.LS to the table block), as gcc does in the C library's
   scanf and strftime. Freestanding: linked with no C library. */

volatile int sink;

__attribute__((noinline)) int g(int x) {
  sink = x;
  return x * 3 + 1;
}

#define SEVEN_CASES(base)                  \
  case base + 0: return g(y);              \
  case base + 1: return g(y + 7) + 3;      \
  case base + 2: sink = y; return 11;      \
  case base + 3: return g(y * 5);          \
  case base + 4: return g(y) * 19;         \
  case base + 5: return g(2) * 2;          \
  case base + 6: sink = y + 1; return 31;

/* The hot default: enough code between the check and the table block. */
#define ROUND(k, m) \
  for (int i = 0; i < 32; ++i) { s -= p[i] * (k); sink = s ^ i; s += g(s + i * (m)); if (s & 2) s -= p[i + 3]; }

int far_table(unsigned x, int y, const int *p) {
  switch (__builtin_expect(x - 37, 100)) {
    SEVEN_CASES(0)
    SEVEN_CASES(7)
    SEVEN_CASES(14)
    default: {
      int s = 0;
      ROUND(3, 1) ROUND(5, 7) ROUND(9, 11) ROUND(13, 17) ROUND(14, 18) ROUND(15, 19) ROUND(16, 20)
      return s;
    }
  }
}

/* The same cases with a hot switch: the table code follows its check. */
int near_table(unsigned x, int y) {
  switch (x - 37) {
    SEVEN_CASES(0)
    SEVEN_CASES(7)
    SEVEN_CASES(14)
  }
  return -1;
}

__attribute__((noinline)) int fill(int *p, int x) {
  for (int i = 0; i < 64; ++i) p[i] = i * x;
  return p[x & 63];
}

static int values[64];

int entry(int x) {
  return fill(values, x) + far_table((unsigned)x, x, values) + far_table((unsigned)x + 40, x, values) +
         near_table((unsigned)x, x);
}
