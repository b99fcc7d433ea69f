#pragma once
// Pictures drawn at build time, linked in whole as read-only data:
// TW_EMBED_PNG(prefix, dir, name) defines prefix_name and prefix_name_end
// around the bytes of <dir>/<name>.png (dir is a macro holding the folder).

#define TW_STR2(x) #x
#define TW_STR(x) TW_STR2(x)
#ifdef _WIN32
// PE's read-only data; its assembler has no .previous, and the compiler stands in .text here.
#define TW_SECTION ".section .rdata,\"dr\"\n"
#define TW_BACK ".text"
#else
#define TW_SECTION ".section .rodata\n"
#define TW_BACK ".previous"
#endif
#define TW_EMBED_PNG(prefix, dir, name)                             \
  asm(TW_SECTION ".balign 16\n"                                     \
      ".global " #prefix "_" #name "\n" #prefix "_" #name ":\n"     \
      ".incbin \"" TW_STR(dir) "/" #name ".png\"\n"                 \
      ".global " #prefix "_" #name "_end\n" #prefix "_" #name "_end:\n" TW_BACK);
