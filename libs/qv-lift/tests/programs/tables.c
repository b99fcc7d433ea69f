/* More table shapes: a 64-bit index, negative case values, and enough distinct case bodies
   that the table needs two-byte entries. Freestanding: linked with no C library. */

volatile long sink;

/* Kept out of line and given a volatile store, so the calls in the case bodies remain real calls
   with an effect. */
__attribute__((noinline)) long f1(long x) { sink = x; return x + 1; }
__attribute__((noinline)) long f2(long x, long y) { sink = x - y; return x * y; }

long by_long(long x, long y) {
  switch (x) {
    case 0: return f1(y);
    case 1: return f2(y, 3);
    case 2: sink = y; return 5;
    case 3: return f1(y * 9);
    case 4: return f2(x, y) + 7;
    case 5: return f1(17) - y;
    case 6: sink = 6; return y;
    case 7: return f2(y, y);
    default: return 0;
  }
}

/* The lowest case is -5, so a table index counted from zero is x + 5: -5 gives 0, 0 gives 5 and 5
   gives 10. */
int around_zero(int x) {
  switch (x) {
    case -5: return (int)f1(50);
    case -4: return (int)f2(x, 4);
    case -3: sink = 33; return 3;
    case -2: return (int)f1(x) * 2;
    case -1: return (int)f2(1, x);
    case 0: sink = x; return 0;
    case 1: return (int)f1(11);
    case 2: return (int)f2(x, 22) + 1;
    case 3: sink = 3; return 30;
    case 4: return (int)f1(x + 40);
    case 5: return (int)f2(5, 5);
    default: return -1;
  }
}

/* The closing semicolon is left to the place of use. The n in the constants and in y + n keeps
   each body different from the others. */
#define CASE(n)                                         \
  case n:                                               \
    sink = n * 1000003L;                                \
    sink = f2(y, n * 13L + 1);                          \
    sink = f1(sink ^ (n * 77L));                        \
    sink = f2(sink, y + n);                             \
    sink = n * 31L + y;                                 \
    return f1(sink + n * 7L)
#define CASE8(n) CASE(n); CASE(n + 1); CASE(n + 2); CASE(n + 3); CASE(n + 4); CASE(n + 5); CASE(n + 6); CASE(n + 7)

/* Six groups of eight cover 0 to 47 without a gap; CASE8(40) ends at 47, so both 48 and -1 return
   -7. */
long many(int x, long y) {
  switch (x) {
    CASE8(0); CASE8(8); CASE8(16); CASE8(24); CASE8(32); CASE8(40);
    default: return -7;
  }
}

long entry(long a, long b) { return by_long(a, b) + around_zero((int)b) + many((int)a, b); }
