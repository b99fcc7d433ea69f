/* A stand-in for the built game ravk.exe. At its start it records what it was
 * given (arguments, working folder, environment, and the SHA-256 of the
 * settings files and the runtime DLL in its working folder) into the file that
 * RAVK_STAND_IN_RECORD names, else ravk-start.txt; the record appears whole
 * (written under a temporary name, then renamed). Then it runs the script that
 * RAVK_STAND_IN_SCRIPT names, one command a line:
 *
 *   log TEXT        append TEXT and a line feed to ravk.log (\xNN, \n, \\ escapes)
 *   window W H      open a W x H window (X with _NET_WM_PID here, Win32 under wine)
 *   window W H hidden
 *   window W H fill RRGGBB   ... painted in that colour (hex), so a capture has a known picture
 *   touch NAME      create an empty file (a point the test can wait for)
 *   await NAME      wait, keeping the windows alive, until the file NAME exists
 *   sleep MS        wait, keeping the windows alive
 *   exit N          end with code N
 *   crash           write through a null pointer
 *   hang            wait for ever
 *   beat NAME       wait for ever, keeping the windows alive, and write a count
 *                   that grows every 20 ms to NAME (whole, through a rename):
 *                   a paused process stops counting
 *
 * Without a script it ends with code 0 at once. */

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <direct.h>
#define getcwd _getcwd
#else
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
extern char** environ;
#endif

#ifdef __SANITIZE_ADDRESS__
/* Its "crash" is the fault under test: it must end by the signal, not by the
   address sanitizer's report and exit code. */
const char* __asan_default_options(void) { return "handle_segv=0"; }
#endif

/* ------------------------------------------------------------ digests */

#ifndef _WIN32
/* FIPS 180-4, small and plain: the files are a few kilobytes. */
typedef struct {
  uint32_t h[8];
  unsigned char block[64];
  size_t fill;
  uint64_t bytes;
} sha256_state;

#define ROR(x, r) (((x) >> (r)) | ((x) << (32 - (r))))

static void sha256_compress(sha256_state* st) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t w[64], a[8];
  for (int t = 0; t < 16; ++t)
    w[t] = (uint32_t)st->block[4 * t] << 24 | (uint32_t)st->block[4 * t + 1] << 16 |
           (uint32_t)st->block[4 * t + 2] << 8 | st->block[4 * t + 3];
  for (int t = 16; t < 64; ++t) {
    const uint32_t s0 = ROR(w[t - 15], 7) ^ ROR(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const uint32_t s1 = ROR(w[t - 2], 17) ^ ROR(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  memcpy(a, st->h, sizeof a);
  for (int t = 0; t < 64; ++t) {
    const uint32_t t1 =
        a[7] + (ROR(a[4], 6) ^ ROR(a[4], 11) ^ ROR(a[4], 25)) + ((a[4] & a[5]) ^ (~a[4] & a[6])) + k[t] + w[t];
    const uint32_t t2 = (ROR(a[0], 2) ^ ROR(a[0], 13) ^ ROR(a[0], 22)) + ((a[0] & a[1]) ^ (a[0] & a[2]) ^ (a[1] & a[2]));
    memmove(a + 1, a, 7 * sizeof a[0]);
    a[4] += t1;
    a[0] = t1 + t2;
  }
  for (int t = 0; t < 8; ++t) st->h[t] += a[t];
  st->fill = 0;
}

static void sha256_init(sha256_state* st) {
  static const uint32_t h0[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(st->h, h0, sizeof h0);
  st->fill = 0;
  st->bytes = 0;
}

static void sha256_update(sha256_state* st, const unsigned char* data, size_t n) {
  st->bytes += n;
  for (size_t i = 0; i < n; ++i) {
    st->block[st->fill++] = data[i];
    if (st->fill == 64) sha256_compress(st);
  }
}

static void sha256_final(sha256_state* st, unsigned char digest[32]) {
  const uint64_t bits = st->bytes * 8;
  st->block[st->fill++] = 0x80;
  if (st->fill > 56) {
    while (st->fill < 64) st->block[st->fill++] = 0;
    sha256_compress(st);
  }
  while (st->fill < 56) st->block[st->fill++] = 0;
  for (int b = 7; b >= 0; --b) st->block[st->fill++] = (unsigned char)(bits >> (8 * b));
  sha256_compress(st);
  for (int t = 0; t < 8; ++t)
    for (int b = 0; b < 4; ++b) digest[4 * t + b] = (unsigned char)(st->h[t] >> (24 - 8 * b));
}
#undef ROR
#endif

static int sha256_file(const char* path, char hex[65]) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  unsigned char digest[32];
  unsigned char buffer[65536];
  size_t n;
  int ok = 1;
#ifdef _WIN32
  BCRYPT_ALG_HANDLE alg = NULL;
  BCRYPT_HASH_HANDLE hash = NULL;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0 ||
      BCryptCreateHash(alg, &hash, NULL, 0, NULL, 0, 0) != 0)
    ok = 0;
  while (ok && (n = fread(buffer, 1, sizeof buffer, f)) > 0)
    if (BCryptHashData(hash, buffer, (ULONG)n, 0) != 0) ok = 0;
  if (ok && BCryptFinishHash(hash, digest, 32, 0) != 0) ok = 0;
  if (hash) BCryptDestroyHash(hash);
  if (alg) BCryptCloseAlgorithmProvider(alg, 0);
#else
  sha256_state st;
  sha256_init(&st);
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) sha256_update(&st, buffer, n);
  sha256_final(&st, digest);
#endif
  fclose(f);
  if (!ok) return 0;
  for (int i = 0; i < 32; ++i) sprintf(hex + 2 * i, "%02x", digest[i]);
  hex[64] = 0;
  return 1;
}

/* ------------------------------------------------------------ the record */

static void write_record(int argc, char** argv) {
  const char* name = getenv("RAVK_STAND_IN_RECORD");
  if (!name || !*name) name = "ravk-start.txt";
  char temporary[4096];
  snprintf(temporary, sizeof temporary, "%s.tmp", name);
  FILE* out = fopen(temporary, "wb");
  if (!out) return;
  for (int i = 0; i < argc; ++i) fprintf(out, "arg %d %s\n", i, argv[i]);
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) fprintf(out, "cwd %s\n", cwd);
  for (char** e = environ; e && *e; ++e) fprintf(out, "env %s\n", *e);
  static const char* const files[] = {"ravk.ini", "controls.ini", "lumbrel.dll"};
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    char hex[65];
    fprintf(out, "sha256 %s %s\n", files[i], sha256_file(files[i], hex) ? hex : "none");
  }
  fclose(out);
#ifdef _WIN32
  MoveFileExA(temporary, name, MOVEFILE_REPLACE_EXISTING);
#else
  rename(temporary, name);
#endif
}

/* ------------------------------------------------------------ windows */

#ifdef _WIN32
static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  const LONG_PTR fill = GetWindowLongPtrW(w, GWLP_USERDATA);
  if (m == WM_PAINT && fill) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    const unsigned rgb = (unsigned)(fill - 1);
    HBRUSH brush = CreateSolidBrush(RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF));
    FillRect(dc, &ps.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(w, &ps);
    return 0;
  }
  return DefWindowProcW(w, m, wp, lp);
}

/* fill: 0 for none, else 1 + 0xRRGGBB */
static void open_window(int width, int height, int hidden, long fill) {
  static int registered = 0;
  HINSTANCE self = GetModuleHandleW(NULL);
  if (!registered) {
    WNDCLASSW wc = {0};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = self;
    wc.lpszClassName = L"ravk-stand-in";
    RegisterClassW(&wc);
    registered = 1;
  }
  HWND w = CreateWindowExW(0, L"ravk-stand-in", L"ravk", WS_OVERLAPPEDWINDOW, 0, 0, width, height, NULL, NULL, self, NULL);
  if (w && fill) SetWindowLongPtrW(w, GWLP_USERDATA, (LONG_PTR)fill);
  if (w && !hidden) ShowWindow(w, SW_SHOWNOACTIVATE);
}

static void pump_for(long ms) {
  const ULONGLONG end = GetTickCount64() + (ULONGLONG)ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    const ULONGLONG now = GetTickCount64();
    if (ms >= 0 && now >= end) return;
    MsgWaitForMultipleObjects(0, NULL, FALSE, ms >= 0 ? (DWORD)(end - now) : 100, QS_ALLINPUT);
  }
}
#else
static xcb_connection_t* display = NULL;

/* fill: 0 for none, else 1 + 0xRRGGBB; the server repaints a background pixel itself */
static void open_window(int width, int height, int hidden, long fill) {
  if (!display) {
    display = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(display)) {
      fprintf(stderr, "stand-in game: no X display\n");
      xcb_disconnect(display);
      display = NULL;
      return;
    }
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(display)).data;
  xcb_window_t w = xcb_generate_id(display);
  const uint32_t back = (uint32_t)(fill - 1);
  xcb_create_window(display, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, (uint16_t)width, (uint16_t)height, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, fill ? XCB_CW_BACK_PIXEL : 0,
                    fill ? &back : NULL);
  static const char kPid[] = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(display, xcb_intern_atom(display, 0, sizeof kPid - 1, kPid), NULL);
  if (atom) {
    const uint32_t pid = (uint32_t)getpid();
    xcb_change_property(display, XCB_PROP_MODE_REPLACE, w, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    free(atom);
  }
  if (!hidden) xcb_map_window(display, w);
  xcb_flush(display);
}

static void pump_for(long ms) {
  if (ms < 0) {
    for (;;) pause();
  }
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
#endif

/* ------------------------------------------------------------ the script */

static void append_log(const char* text) {
  FILE* log = fopen("ravk.log", "ab");
  if (!log) return;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'x' && p[2] && p[3]) {
      char digits[3] = {p[2], p[3], 0};
      fputc((int)strtol(digits, NULL, 16), log);
      p += 3;
    } else if (p[0] == '\\' && p[1] == 'n') {
      fputc('\n', log);
      ++p;
    } else if (p[0] == '\\' && p[1] == '\\') {
      fputc('\\', log);
      ++p;
    } else {
      fputc(*p, log);
    }
  }
  fputc('\n', log);
  fclose(log);
}

static int run_script(const char* path) {
  FILE* script = fopen(path, "rb");
  if (!script) {
    fprintf(stderr, "stand-in game: cannot open the script %s\n", path);
    return 2;
  }
  char line[65536];
  while (fgets(line, sizeof line, script)) {
    line[strcspn(line, "\r\n")] = 0;
    int a = 0, b = 0;
    char word[16] = {0}, colour[16] = {0};
    if (strncmp(line, "log ", 4) == 0) {
      append_log(line + 4);
    } else if (sscanf(line, "window %d %d %15s %15s", &a, &b, word, colour) >= 2) {
      const long fill = strcmp(word, "fill") == 0 ? 1 + strtol(colour, NULL, 16) : 0;
      open_window(a, b, strcmp(word, "hidden") == 0, fill);
    } else if (strncmp(line, "touch ", 6) == 0) {
      FILE* f = fopen(line + 6, "wb");
      if (f) fclose(f);
    } else if (strncmp(line, "await ", 6) == 0) {
      FILE* f;
      while (!(f = fopen(line + 6, "rb"))) pump_for(10);
      fclose(f);
    } else if (sscanf(line, "sleep %d", &a) == 1) {
      pump_for(a);
    } else if (sscanf(line, "exit %d", &a) == 1) {
      fclose(script);
      return a;
    } else if (strcmp(line, "crash") == 0) {
      *(volatile int*)(uintptr_t)0 = 1;
    } else if (strcmp(line, "hang") == 0) {
      pump_for(-1);
    } else if (strncmp(line, "beat ", 5) == 0) {
      char temporary[sizeof line + 4];  // room for any path the line holds
      snprintf(temporary, sizeof temporary, "%s.tmp", line + 5);
      for (unsigned long count = 1;; ++count) {
        FILE* f = fopen(temporary, "wb");
        if (f) {
          fprintf(f, "%lu\n", count);
          fclose(f);
#ifdef _WIN32
          MoveFileExA(temporary, line + 5, MOVEFILE_REPLACE_EXISTING);
#else
          rename(temporary, line + 5);
#endif
        }
        pump_for(20);
      }
    }
  }
  fclose(script);
  return 0;
}

int main(int argc, char** argv) {
  write_record(argc, argv);
  const char* script = getenv("RAVK_STAND_IN_SCRIPT");
  if (!script || !*script) return 0;
  fflush(stdout);
  return run_script(script);
}
