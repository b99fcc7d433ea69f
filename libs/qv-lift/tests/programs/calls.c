/* Tail calls, calls that never return, functions without a frame, indirect calls and an indirect
   tail call. Freestanding: linked with no C library. */

volatile int sink;
volatile long slots[8];

__attribute__((noreturn, noinline)) void fatal(int code) {
  for (;;) __asm__ volatile("svc #0" : : "r"(code));
}

/* A leaf without any frame setup. */
__attribute__((noinline)) int add3(int a, int b, int c) { return a + b + c; }

/* A leaf that only reads and writes through registers. */
__attribute__((noinline)) unsigned mix(unsigned x) {
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  return x ^ (x >> 15);
}

/* Local array without a frame record: the stack pointer moves by SUB alone. */
__attribute__((noinline)) int local_buffer(int n) {
  volatile int buf[64];
  for (int i = 0; i < 64; ++i) buf[i] = i * n;
  int s = 0;
  for (int i = 0; i < 64; i += 3) s += buf[i];
  return s;
}

/* Checks its argument and calls a function that never returns on failure. */
__attribute__((noinline)) int checked(int x) {
  if (x < 0) fatal(x);
  return add3(x, 1, 2);
}

/* Ends in a tail call. */
__attribute__((noinline)) int forward(int x, int y) {
  sink = y;
  return add3(x, y, 3);
}

/* Tail calls on both sides of a branch. */
__attribute__((noinline)) unsigned choose(unsigned x) {
  if (x & 1) return mix(x);
  return (unsigned)forward((int)x, 2);
}

typedef int (*op_fn)(int, int);

__attribute__((noinline)) int op_add(int a, int b) { return a + b; }
__attribute__((noinline)) int op_sub(int a, int b) { return a - b; }
__attribute__((noinline)) int op_mul(int a, int b) { return a * b; }

static op_fn const ops[3] = {op_add, op_sub, op_mul};

/* An indirect call through a table of function pointers. */
__attribute__((noinline)) int apply(unsigned i, int a, int b) {
  int r = ops[i % 3](a, b);
  slots[0] = r;
  return r + 1;
}

/* An indirect tail call: a BR that no table explains. */
__attribute__((noinline)) int dispatch(unsigned i, int a) { return ops[i % 3](a, a); }

/* A computed goto through a table of label addresses: no range check bounds the index. */
__attribute__((noinline)) long threaded(const unsigned char* code) {
  static void* const ops[4] = {&&op_inc, &&op_dbl, &&op_neg, &&op_end};
  long acc = 1;
  goto* ops[*code++ & 3];
op_inc:
  ++acc;
  goto* ops[*code++ & 3];
op_dbl:
  acc *= 2;
  goto* ops[*code++ & 3];
op_neg:
  acc = -acc;
  goto* ops[*code++ & 3];
op_end:
  return acc;
}

/* Recursion with a frame. */
__attribute__((noinline)) long fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int entry(int a, int b) {
  slots[1] = checked(a);
  slots[2] = choose((unsigned)b);
  slots[3] = local_buffer(a);
  slots[4] = apply((unsigned)a, a, b);
  slots[5] = fib(b & 15);
  slots[6] = op_add(a, b) + op_sub(b, a) + op_mul(a, a);
  slots[7] = add3(a, b, a) + (long)mix((unsigned)b);
  static const unsigned char program[] = {0, 1, 2, 0, 3};
  slots[0] = threaded(program);
  return dispatch((unsigned)b, a);
}
