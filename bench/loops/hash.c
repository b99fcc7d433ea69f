/* Integer-heavy guest loop: a 32-bit multiply-xor-shift hash, n iterations. */
#include <stdio.h>
#include <stdlib.h>
/* Kept out of line so the loop has its own address to run from. */
__attribute__((noinline)) unsigned hash_loop(unsigned n, unsigned seed) {
  unsigned h = seed ^ 2166136261u;
  for (unsigned i = 0; i < n; ++i) {
    h ^= i;
    h *= 16777619u;
    h ^= h >> 13;
    /* Multiplies h by 33 modulo 2^32; unsigned overflow wraps. */
    h += h << 5;
  }
  return h;
}
int main(int argc, char **argv) {
  unsigned n = argc > 1 ? (unsigned)strtoul(argv[1], 0, 0) : 1000;
  printf("%08x\n", hash_loop(n, (unsigned)argc));
  return 0;
}
