/* The native side of bench/loops/run.sh: calls one lifted function (module.c, written by
   guest_loop_tool lift) with x0..x3 from the command line until it returns to the address
   outside the text, and prints the same figures as the interpreter run. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "module.c"
#include "entry.h"

#define GUEST_BYTES (8u << 20)
#define RETURN_ADDRESS 0xFFFFFFFFFFFFFFFCull

static qv_u8 guest[GUEST_BYTES];

static qv_u64 outside_read(void *ctx, qv_u64 addr, unsigned bytes)
{
    (void)ctx;
    fprintf(stderr, "lifted_main: read of %u bytes at 0x%llx outside guest memory\n", bytes, (unsigned long long)addr);
    exit(1);
}

static void outside_write(void *ctx, qv_u64 addr, qv_u64 value, unsigned bytes)
{
    (void)ctx;
    (void)value;
    fprintf(stderr, "lifted_main: write of %u bytes at 0x%llx outside guest memory\n", bytes, (unsigned long long)addr);
    exit(1);
}

static double seconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char **argv)
{
    static Cpu cpu;
    int i;
    double wall0, cpu0;
    for (i = 1; i < argc && i <= 4; i++) cpu.x[i - 1] = strtoull(argv[i], 0, 0);
    cpu.x[30] = RETURN_ADDRESS;
    cpu.sp = GUEST_BYTES - 0x100;
    cpu.budget = (qv_i64)1 << 62;
    cpu.mem_read = outside_read;
    cpu.mem_write = outside_write;
    cpu.mem_base = guest;
    cpu.mem_size = GUEST_BYTES;
    wall0 = seconds(CLOCK_MONOTONIC);
    cpu0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
    cpu.pc = loop_functions[0].address;
    while (cpu.pc != RETURN_ADDRESS) {
        if (cpu.pc != loop_functions[0].address || !QV_LOOP_FUNCTION(&cpu)) {
            fprintf(stderr, "lifted_main: stopped at 0x%llx\n", (unsigned long long)cpu.pc);
            return 1;
        }
    }
    printf("seconds=%.6f cpu_seconds=%.6f x0=0x%llx\n", seconds(CLOCK_MONOTONIC) - wall0,
           seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, (unsigned long long)cpu.x[0]);
    return 0;
}
