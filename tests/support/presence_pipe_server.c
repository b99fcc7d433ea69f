/* The chat client's side of Rich Presence on Windows, for the checks of the
 * real launcher under wine: a named-pipe server as the client makes it.
 *
 *   presence_pipe_server PIPE OUT FRAMES SECONDS
 *
 * Creates the pipe PIPE (\\.\pipe\discord-ipc-N), writes OUT.ready once it
 * listens, takes one connection and reads until FRAMES whole frames (u32
 * opcode, u32 length, payload) have come or SECONDS have passed. The bytes go
 * to OUT as they came; OUT.pids names the connected process ("client N") and
 * the running ravk.exe ("game N"). Ends with 0 when all frames came, else 1. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>
#include <tlhelp32.h>

static char out_name[4096];

static void write_file(const char* name, const void* data, size_t size) {
  FILE* f = fopen(name, "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
}

static DWORD game_pid(void) {
  DWORD found = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more && !found; more = Process32NextW(snap, &e))
    if (_wcsicmp(e.szExeFile, L"ravk.exe") == 0) found = e.th32ProcessID;
  CloseHandle(snap);
  return found;
}

/* The frames so far are whole and number at least `frames`. */
static int frames_complete(const uint8_t* data, size_t size, long frames) {
  size_t at = 0;
  long seen = 0;
  while (seen < frames && at + 8 <= size) {
    const uint32_t length = data[at + 4] | data[at + 5] << 8 | data[at + 6] << 16 | (uint32_t)data[at + 7] << 24;
    if (size - at - 8 < length) return 0;
    at += 8 + length;
    ++seen;
  }
  return seen >= frames;
}

/* A time limit for the whole run: a launcher that never connects still ends the check. */
static DWORD WINAPI watchdog(LPVOID seconds) {
  Sleep((DWORD)(uintptr_t)seconds * 1000);
  ExitProcess(1);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: presence_pipe_server PIPE OUT FRAMES SECONDS\n");
    return 2;
  }
  const long frames = strtol(argv[3], NULL, 10);
  CreateThread(NULL, 0, watchdog, (LPVOID)(uintptr_t)strtoul(argv[4], NULL, 10), 0, NULL);
  snprintf(out_name, sizeof out_name, "%s", argv[2]);
  HANDLE pipe = CreateNamedPipeA(argv[1], PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, NULL);
  if (pipe == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "CreateNamedPipe %s: error %lu\n", argv[1], GetLastError());
    return 1;
  }
  char ready[4200];
  snprintf(ready, sizeof ready, "%s.ready", out_name);
  write_file(ready, "", 0);
  if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) {
    fprintf(stderr, "ConnectNamedPipe: error %lu\n", GetLastError());
    return 1;
  }
  ULONG client = 0;
  GetNamedPipeClientProcessId(pipe, &client);

  size_t size = 0, capacity = 1 << 16;
  uint8_t* data = malloc(capacity);
  while (data && !frames_complete(data, size, frames)) {
    DWORD n = 0;
    if (size == capacity) {
      capacity *= 2;
      data = realloc(data, capacity);
      if (!data) break;
    }
    if (!ReadFile(pipe, data + size, (DWORD)(capacity - size), &n, NULL) || n == 0) break;
    size += n;
  }
  const int complete = data && frames_complete(data, size, frames);
  if (data) write_file(out_name, data, size);
  char pids[128], pids_name[4200];
  const int length = snprintf(pids, sizeof pids, "client %lu\ngame %lu\n", client, game_pid());
  snprintf(pids_name, sizeof pids_name, "%s.pids", out_name);
  write_file(pids_name, pids, (size_t)length);
  CloseHandle(pipe);
  return complete ? 0 : 1;
}
