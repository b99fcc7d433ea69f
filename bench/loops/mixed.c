/* Mixed guest loop: loads, stores and a data-dependent branch over a small table, n iterations. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((noinline)) unsigned mixed_loop(unsigned n, unsigned seed) {
  /* A serial generator fills the table: no constant from memory, which the bench does not load. */
  unsigned table[64], x = seed;
  for (unsigned i = 0; i < 64; ++i) table[i] = x = x * 1103515245u + 12345u;
  unsigned acc = seed;
  for (unsigned i = 0; i < n; ++i) {
    const unsigned v = table[i & 63];
    if (v & 4) {
      acc += v;
    } else {
      acc = (acc ^ v) + 3;
      __asm__ volatile("" ::: "memory"); /* keeps the two arms apart (no conditional select) */
    }
    table[(i * 7) & 63] = acc ^ i;
  }
  return acc;
}

int main(int argc, char **argv) {
  unsigned n = argc > 1 ? (unsigned)strtoul(argv[1], 0, 0) : 1000;
  printf("%08x\n", mixed_loop(n, (unsigned)argc));
  return 0;
}
