/* The native side of bench/loops/run.sh: calls one lifted function (module.c, written by
   guest_loop_tool lift) with x0..x3 from the command line until it returns to the address
   outside the text, and prints the same figures as the interpreter run. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>

#include "module.c"
#include "entry.h"

#define GUEST_BYTES (8u << 20)
#define RETURN_ADDRESS 0xFFFFFFFFFFFFFFFCull

/* Static storage starts as zeros and keeps 8 MiB off the host stack. */
static qv_u8 guest[GUEST_BYTES];

/* Exits instead of returning, since any value handed back would let the lifted code run on with
   invented data. */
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

static double wall_seconds(void)
{
    struct timeval tv;
    gettimeofday(&tv, 0);
    return (double)tv.tv_sec + (double)tv.tv_usec * 1e-6;
}

static double cpu_seconds(void)
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec * 1e-6 +
           (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec * 1e-6;
}

int main(int argc, char **argv)
{
    static Cpu cpu;
    int i;
    double wall0, cpu0;
    /* The first argument goes to x0 and the fourth to x3; registers not given stay zero because
       cpu is static. */
    for (i = 1; i < argc && i <= 4; i++) cpu.x[i - 1] = strtoull(argv[i], 0, 0);
    /* x30 is the link register, so the function's final return sets pc to this address and ends
       the loop below. */
    cpu.x[30] = RETURN_ADDRESS;
    /* The stack grows down from 0x7fff00, which keeps sp 16-byte aligned. */
    cpu.sp = GUEST_BYTES - 0x100;
    cpu.budget = (qv_i64)1 << 62;
    cpu.mem_read = outside_read;
    cpu.mem_write = outside_write;
    cpu.mem_base = guest;
    cpu.mem_size = GUEST_BYTES;
    wall0 = wall_seconds();
    cpu0 = cpu_seconds();
    cpu.pc = loop_functions[0].address;
    while (cpu.pc != RETURN_ADDRESS) {
        /* The address is compared first, so the function is called only when pc is at its entry. A
           call that leaves pc there is repeated; a zero result or another pc, except the return
           address, ends the run with status 1. */
        if (cpu.pc != loop_functions[0].address || !QV_LOOP_FUNCTION(&cpu)) {
            fprintf(stderr, "lifted_main: stopped at 0x%llx\n", (unsigned long long)cpu.pc);
            return 1;
        }
    }
    printf("seconds=%.6f cpu_seconds=%.6f x0=0x%llx\n", wall_seconds() - wall0,
           cpu_seconds() - cpu0, (unsigned long long)cpu.x[0]);
    return 0;
}
