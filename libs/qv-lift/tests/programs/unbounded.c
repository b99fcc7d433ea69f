/* A table without a range check of its own: clang drops the bound of a switch whose default is
   unreachable, so the only CMP of the index register before the table lies in the function in
   front of it. Freestanding: linked with no C library. */

volatile int sink;

__attribute__((noinline)) int g(int x) {
  sink = x;
  return x * 3 + 1;
}

/* Its compare of w0 is the last one before the table below. */
int in_front(unsigned x, int y) {
  if (x >= 3) return g(y);
  return (int)x + y;
}

int unbounded(unsigned x, int y) {
  switch (x) {
    case 0: return g(y);
    case 1: return g(y + 7) + 3;
    case 2: sink = y; return 11;
    case 3: return g((int)x * y);
    case 4: return g(y) * 19;
    case 5: return g(2) * 2;
    case 6: sink = y + 1; return 31;
    default: __builtin_unreachable();
  }
}

int entry(int x) { return in_front((unsigned)x, x) + unbounded((unsigned)x % 7, x); }
