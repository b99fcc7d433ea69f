/* Switch-heavy functions for function and jump-table discovery. Freestanding: linked with no
   C library, every callee is defined here. */

volatile int sink;

__attribute__((noinline)) int g(int x) {
  sink = x;
  return x * 3 + 1;
}

__attribute__((noinline)) int h(int x, int y) {
  sink = x ^ y;
  return x - y;
}

/* Twelve dense cases: a table of byte entries. */
int dense(int x, int y) {
  switch (x) {
    case 0: return g(y);
    case 1: return h(y, 7) + 3;
    case 2: sink = y; return 11;
    case 3: return g(x * y);
    case 4: return h(y, y) * 19;
    case 5: return g(2) * 2;
    case 6: sink = y + 1; return 31;
    case 7: return h(y, 3);
    case 8: return g(y + 5);
    case 9: return h(y, 9) - 1;
    case 10: sink = 3; return 2;
    case 11: return g(y) + h(y, 2);
    default: return -1;
  }
}

/* Case values far from zero: the index is rebased before the range check. */
int offset_cases(int x) {
  switch (x) {
    case 100: return g(1);
    case 101: return h(2, x);
    case 102: sink = 5; return 7;
    case 103: return g(x) + 1;
    case 104: return h(x, x) - 2;
    case 105: return g(9) * 3;
    case 106: sink = x; return x;
    case 108: return h(4, 4);
    case 109: return g(x - 100);
    case 111: return h(x, 1) + g(x);
    default: return 0;
  }
}

/* Long case bodies put the targets too far apart for byte entries. */
#define BODY(n)                \
  sink = n;                    \
  sink = g(y + n);             \
  sink = h(n, y);              \
  sink = g(sink * n);          \
  sink = h(sink, n + 1);       \
  sink = g(sink + y);          \
  sink = h(y, sink - n);       \
  sink = g(n ^ y);             \
  sink = h(sink, sink + n);    \
  sink = g(sink - y);          \
  sink = h(n * 7, y);          \
  sink = g(sink | n);          \
  return g(sink) + n

int wide(int x, int y) {
  switch (x) {
    case 0: BODY(1);
    case 1: BODY(2);
    case 2: BODY(3);
    case 3: BODY(4);
    case 4: BODY(5);
    case 5: BODY(6);
    case 6: BODY(7);
    case 7: BODY(8);
    case 8: BODY(9);
    case 9: BODY(10);
    case 10: BODY(11);
    case 11: BODY(12);
    case 12: BODY(13);
    case 13: BODY(14);
    case 14: BODY(15);
    case 15: BODY(16);
    default: return -9;
  }
}

/* A switch on a character with cases sharing bodies. */
int classify(unsigned char c) {
  switch (c) {
    case 'a': case 'e': case 'i': case 'o': case 'u': return g(1);
    case 'b': case 'c': case 'd': return h(c, 2);
    case 'f': sink = c; return 4;
    case 'g': case 'h': return g(c);
    case 'j': return h(3, c) + 1;
    case 'k': case 'l': case 'm': sink = 9; return 5;
    case 'n': return g(c + 1);
    case 'p': return h(c, c);
    default: return 0;
  }
}

/* A switch inside a loop: the table's targets branch back to the loop head. */
long in_loop(const int* p, int n) {
  long acc = 0;
  for (int i = 0; i < n; ++i) {
    switch (p[i]) {
      case 0: acc += g(i); break;
      case 1: acc -= h(i, 3); break;
      case 2: acc ^= 5; sink = i; break;
      case 3: acc += g(acc); break;
      case 4: acc *= 3; sink = (int)acc; break;
      case 5: acc += h(i, i); break;
      case 6: acc -= 17; sink = 1; break;
      case 7: acc += g(i * 2); break;
      default: acc++; break;
    }
  }
  return acc;
}

/* Two tables in one function. */
int nested(int a, int b) {
  switch (a) {
    case 0: return g(b);
    case 1:
      switch (b) {
        case 0: return h(a, 1);
        case 1: return g(5) + 2;
        case 2: sink = 7; return 3;
        case 3: return h(b, b);
        case 4: return g(b + 8);
        case 5: sink = b; return 9;
        case 6: return h(2, b) * 3;
        default: return 1;
      }
    case 2: return h(b, 4);
    case 3: sink = a; return 6;
    case 4: return g(a * b);
    case 5: return h(a, b) + 1;
    case 6: return g(7) - b;
    default: return -3;
  }
}

int entry(int a, int b) {
  static const int seq[4] = {0, 3, 1, 7};
  return dense(a, b) + offset_cases(b) + wide(a, b) + classify((unsigned char)b) +
         (int)in_loop(seq, a) + nested(a, b);
}
