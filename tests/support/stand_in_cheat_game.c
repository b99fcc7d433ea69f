/* A stand-in for the built game as the cheat tools meet it: the console
 * program's memory at its own addresses, with records and byte patterns
 * planted where the tests look for them. At its start it prints one line per
 * region ("NAME START END", hexadecimal) and then "ready"; afterwards it
 * answers commands on stdin, one a line, each with one line:
 *
 *   peek ADDR LEN        "peek HEX"            the bytes as they are now
 *   poke ADDR HEX        "ok"                  writes the bytes
 *   protect ADDR LEN     "ok" or "failed"      makes the pages PROT_NONE
 *   unmap ADDR LEN       "ok" or "failed"      frees the pages
 *   exit                 (ends with code 0)
 *
 * With the argument "no-window-units" no unit record lies in the window
 * [0x6000000000, 0x7C00000000); one still lies below it.
 *
 * The Windows build adds two kinds of pages only Windows has: "guard"
 * (read-write with PAGE_GUARD) and "writecopy" (a section view mapped for
 * copy on write); neither may count as writable. */

#define _GNU_SOURCE
#define __USE_MINGW_ANSI_STDIO 1 /* %llx in scanf and printf */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>
#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
#endif

enum kind { READ_WRITE, READ_ONLY, NO_ACCESS, SHARED_VIEW, CODE, GUARD, WRITE_COPY };

struct region {
  const char* name;
  uint64_t start, size;
  enum kind kind;
};

static const struct region regions[] = {
    {"below", 0x5000000000ull, 0x100000, READ_WRITE},
    {"alias", 0x6000000000ull, 0x1000000, READ_WRITE},
    {"readonly", 0x7000000000ull, 0x100000, READ_ONLY},
    {"none", 0x7010000000ull, 0x100000, NO_ACCESS},
    {"shared", 0x7020000000ull, 0x100000, SHARED_VIEW},
#ifdef _WIN32
    {"guard", 0x7030000000ull, 0x100000, GUARD},
    {"writecopy", 0x7040000000ull, 0x100000, WRITE_COPY},
#endif
    {"main_code", 0x7100000000ull, 0x100000, CODE},
    {"main_data", 0x7100100000ull, 0x100000, READ_WRITE},
    {"heap", 0x7800000000ull, 0xA000000, READ_WRITE},
};

/* Read-only and code regions are mapped writable first, so records can be
 * planted in them, and get their protection once planting is done. */
static int map_region(const struct region* r) {
  void* want = (void*)(uintptr_t)r->start;
#ifdef _WIN32
  void* p = NULL;
  if (r->kind == SHARED_VIEW || r->kind == WRITE_COPY) {
    HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, (DWORD)r->size, NULL);
    if (section)
      p = MapViewOfFileEx(section, r->kind == SHARED_VIEW ? FILE_MAP_ALL_ACCESS : FILE_MAP_COPY, 0, 0, r->size, want);
  } else {
    const DWORD protect = r->kind == NO_ACCESS ? PAGE_NOACCESS
                          : r->kind == GUARD   ? PAGE_READWRITE | PAGE_GUARD
                                               : PAGE_READWRITE;
    p = VirtualAlloc(want, r->size, MEM_RESERVE | MEM_COMMIT, protect);
  }
#else
  const int prot = r->kind == NO_ACCESS ? PROT_NONE : PROT_READ | PROT_WRITE;
  const int flags = r->kind == SHARED_VIEW ? MAP_SHARED | MAP_ANONYMOUS : MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* p = mmap(want, r->size, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) p = NULL;
#endif
  return p == want;
}

static void seal_region(const struct region* r) {
  if (r->kind != READ_ONLY && r->kind != CODE) return;
#ifdef _WIN32
  DWORD old = 0;
  VirtualProtect((void*)(uintptr_t)r->start, r->size, r->kind == CODE ? PAGE_EXECUTE_READ : PAGE_READONLY, &old);
#else
  mprotect((void*)(uintptr_t)r->start, r->size, r->kind == CODE ? PROT_READ | PROT_EXEC : PROT_READ);
#endif
}

static int protect_none(uint64_t at, uint64_t size) {
#ifdef _WIN32
  DWORD old = 0;
  return VirtualProtect((void*)(uintptr_t)at, size, PAGE_NOACCESS, &old) != 0;
#else
  return mprotect((void*)(uintptr_t)at, size, PROT_NONE) == 0;
#endif
}

static int unmap_pages(uint64_t at, uint64_t size) {
#ifdef _WIN32
  return VirtualFree((void*)(uintptr_t)at, size, MEM_DECOMMIT) != 0;
#else
  return munmap((void*)(uintptr_t)at, size) == 0;
#endif
}

/* The unit record every planted copy is: values 5..25, max HP 30, HP 20, level 7. */
static void unit_record(uint8_t r[48], uint8_t level, uint16_t hp, uint8_t max_hp) {
  memset(r, 0, 48);
  for (int i = 0; i < 5; ++i) r[i] = (uint8_t)(5 * (i + 1));
  r[8] = max_hp;
  for (int i = 10; i <= 24; i += 2) r[i] = (uint8_t)(i * 2);
  r[32] = (uint8_t)hp;
  r[33] = (uint8_t)(hp >> 8);
  r[38] = level;
  r[44] = 0x7F;
  r[45] = 0x96;
  r[46] = 0x98; /* 9,999,999 */
}

static void plant_unit(uint64_t at, uint8_t level, uint16_t hp, uint8_t max_hp) {
  uint8_t r[48];
  unit_record(r, level, hp, max_hp);
  memcpy((void*)(uintptr_t)at, r, 48);
}

/* The pattern the scan tests search for. */
static const uint8_t pattern[] = {0x54, 0x57, 0x4B, 0x21, 0x90, 0x13, 0x37, 0xC0, 0xDE, 0x5A};

static void plant_pattern(uint64_t at) { memcpy((void*)(uintptr_t)at, pattern, sizeof pattern); }

static int hex_digit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(int argc, char** argv) {
  const int window_units = !(argc > 1 && strcmp(argv[1], "no-window-units") == 0);
#ifndef _WIN32
  /* Another process of the same user may read and write us without being our parent. */
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
#endif
  for (size_t i = 0; i < sizeof regions / sizeof regions[0]; ++i) {
    const struct region* r = &regions[i];
    if (!map_region(r)) {
      fprintf(stderr, "stand-in game: cannot map %s at %#llx\n", r->name, (unsigned long long)r->start);
      return 3;
    }
  }
  /* Units: across the 64 MiB boundary at 0x7804000000, one in each other
   * kind of region, one at 2 mod 4 (never a record) and one below the window. */
  if (window_units) {
    plant_unit(0x7804000000ull - 16, 7, 20, 30);
    plant_unit(0x7802000000ull, 39, 20, 30);
    plant_unit(0x6000000100ull, 12, 0, 50);
    plant_unit(0x7020000040ull, 3, 5, 9);
    plant_unit(0x7100100800ull, 60, 255, 255);
  }
  plant_unit(0x7801000002ull, 7, 20, 30);
  plant_unit(0x7000000100ull, 7, 20, 30); /* read-only below */
  plant_unit(0x5000000200ull, 9, 1, 2);
  /* Patterns: in the read-only region (never found), across the 4 MiB
   * block boundary at 0x7800400000, and a higher copy. */
  plant_pattern(0x7000000300ull);
  plant_pattern(0x7800400000ull - 5);
  plant_pattern(0x7808000010ull);
  for (size_t i = 0; i < sizeof regions / sizeof regions[0]; ++i) {
    const struct region* r = &regions[i];
    seal_region(r);
    printf("%s %llx %llx\n", r->name, (unsigned long long)r->start, (unsigned long long)(r->start + r->size));
  }
  printf("ready\n");
  fflush(stdout);

  char line[65536];
  while (fgets(line, sizeof line, stdin)) {
    unsigned long long a = 0, n = 0;
    char hex[32768];
    if (sscanf(line, "peek %llx %llu", &a, &n) == 2) {
      const uint8_t* p = (const uint8_t*)(uintptr_t)a;
      printf("peek ");
      for (unsigned long long i = 0; i < n; ++i) printf("%02x", p[i]);
      printf("\n");
    } else if (sscanf(line, "poke %llx %32767s", &a, hex) == 2) {
      uint8_t* p = (uint8_t*)(uintptr_t)a;
      for (size_t i = 0; hex[2 * i] && hex[2 * i + 1]; ++i)
        p[i] = (uint8_t)(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
      printf("ok\n");
    } else if (sscanf(line, "protect %llx %llu", &a, &n) == 2) {
      printf(protect_none(a, n) ? "ok\n" : "failed\n");
    } else if (sscanf(line, "unmap %llx %llu", &a, &n) == 2) {
      printf(unmap_pages(a, n) ? "ok\n" : "failed\n");
    } else if (strncmp(line, "exit", 4) == 0) {
      return 0;
    } else {
      printf("unknown\n");
    }
    fflush(stdout);
  }
  return 0;
}
