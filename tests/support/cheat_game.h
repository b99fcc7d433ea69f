/*
 * Runs a helper program as a child process and talks to it in lines of text. start() copies the
 * program, spawns it with its input and output piped, and reads lines until "ready", filling the
 * region table on the way. After that, commands go through ask(), which writes one line and blocks
 * for one line back, so replies stay matched only while each command gets exactly one. The child
 * ends with the object that owns it, through stop().
 */
#pragma once
// Driving the cheat stand-in game (tests/support/stand_in_cheat_game.c): a
// copy placed as an engine folder's built game, started with a pipe to its
// stdin and from its stdout, its regions as it printed them, and its peek,
// poke, protect and unmap commands.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#ifndef _WIN32
extern char** environ;
#endif

namespace qv::test {

inline std::filesystem::path cheat_game_binary() {
#ifdef _WIN32
  return std::filesystem::path(QV_BINARY_DIR) / "tests" / "support" / "stand_in_cheat_game.exe";
#else
  return std::filesystem::path(QV_BINARY_DIR) / "tests" / "support" / "stand_in_cheat_game";
#endif
}

// Addresses as the child printed them: they hold in its address space and must not be dereferenced
// here.
struct GameRegion {
  uint64_t start = 0, end = 0;
};

class CheatGame {
 public:
  // Starts a copy of the stand-in at `exe` (copied there first); none when it
  // did not come up.
  static std::optional<CheatGame> start(const std::filesystem::path& exe, std::vector<std::string> args = {}) {
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(cheat_game_binary(), exe, std::filesystem::copy_options::overwrite_existing);
    CheatGame game;
    if (!game.spawn(exe, args)) return std::nullopt;
    // line() gives an empty string at end of file, so a child that dies early ends the loop;
    // returning then destroys `game`, which stops what was spawned.
    for (std::string line; (line = game.line()) != "ready";) {
      if (line.empty()) return std::nullopt;
      char name[64];
      unsigned long long a = 0, b = 0;
      // "%63s" leaves room for the terminator in name[64]. A line "heap 1000 2000" stores {0x1000,
      // 0x2000} under "heap"; lines of another shape are passed over.
      if (std::sscanf(line.c_str(), "%63s %llx %llx", name, &a, &b) == 3) game.regions_[name] = {a, b};
    }
    return game;
  }

  // The source is left with no process and no streams, so its destructor does nothing. Without
  // that, returning `game` from start() would kill the child just handed over.
  CheatGame(CheatGame&& o) noexcept
      : pid_(std::exchange(o.pid_, 0)),
#ifdef _WIN32
        process_(std::exchange(o.process_, nullptr)),
#endif
        to_(std::exchange(o.to_, nullptr)),
        from_(std::exchange(o.from_, nullptr)),
        regions_(std::move(o.regions_)) {
  }
  CheatGame& operator=(CheatGame&&) = delete;
  ~CheatGame() { stop(); }

  uint32_t pid() const { return uint32_t(pid_); }
  // Throws std::out_of_range for a name not printed before "ready".
  GameRegion region(const std::string& name) const { return regions_.at(name); }

  std::vector<uint8_t> peek(uint64_t address, size_t size) {
    const std::string reply = ask(fmt::format("peek {:x} {}", address, size));
    std::vector<uint8_t> bytes;
    // Hex pairs begin after a five-character prefix: "0aff" there gives {0x0a, 0xff}. A reply with
    // no full pair, such as the empty one of a dead child, gives no bytes.
    for (size_t i = 5; i + 1 < reply.size(); i += 2) bytes.push_back(uint8_t(std::stoi(reply.substr(i, 2), nullptr, 16)));
    return bytes;
  }
  // The reply is dropped but must still be read, or the next command would take it for its own.
  void poke(uint64_t address, const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (const uint8_t b : bytes) hex += fmt::format("{:02x}", b);
    (void)ask(fmt::format("poke {:x} {}", address, hex));
  }
  bool protect(uint64_t address, size_t size) { return ask(fmt::format("protect {:x} {}", address, size)) == "ok"; }
  bool unmap(uint64_t address, size_t size) { return ask(fmt::format("unmap {:x} {}", address, size)) == "ok"; }

  // Ends the game and waits for it.
  void stop() {
    // Members are cleared as they are released, so a second call, such as the destructor's after
    // an explicit stop(), does nothing.
    if (to_) std::fclose(std::exchange(to_, nullptr));
    if (from_) std::fclose(std::exchange(from_, nullptr));
#ifdef _WIN32
    if (process_) {
      // Termination is only requested here; the wait makes sure the process is gone.
      TerminateProcess(process_, 9);
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(std::exchange(process_, nullptr));
      pid_ = 0;
    }
#else
    // The check matters: kill() with pid 0 would signal the test runner's own process group.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = 0;
    }
#endif
  }

 private:
  CheatGame() = default;

#ifdef _WIN32
  bool spawn(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0)) return false;
    if (!CreatePipe(&out_read, &out_write, &inherit, 0)) {
      CloseHandle(in_read);
      CloseHandle(in_write);
      return false;
    }
    // The parent's ends must not be inherited, or the child would hold its own stdin open and
    // never see it close.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = L"\"" + exe.wstring() + L"\"";
    for (const std::string& a : args) command += L" " + std::filesystem::path(a).wstring();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL made =
        CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // With the child's ends still open here, reading would never reach end of file after the child
    // exits.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!made) {
      CloseHandle(in_write);
      CloseHandle(out_read);
      return false;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = int(pi.dwProcessId);
    // Each handle now belongs to its stream, so fclose in stop() closes it too.
    to_ = _fdopen(_open_osfhandle(intptr_t(in_write), 0), "w");
    from_ = _fdopen(_open_osfhandle(intptr_t(out_read), _O_RDONLY), "r");
    return to_ && from_;
  }
#else
  bool spawn(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps these descriptors out of the child; the copies dup2 makes as 0 and 1 do
    // not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, so it must be complete before this and outlive the spawn.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // A failed spawn leaves pid_ at 0, so stop() only closes the streams.
    pid_ = rc == 0 ? pid : 0;
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    return rc == 0;
  }
#endif

  std::string line() {
    // Holds 131071 characters of a line; at two digits a byte, that bounds one peek to about
    // 65,000 bytes.
    char buffer[1 << 17];
    if (!from_ || !std::fgets(buffer, sizeof buffer, from_)) return {};
    std::string s(buffer);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    // A stream on a pipe is buffered; unflushed, the command would stay here while line() waits
    // for its answer.
    std::fflush(to_);
    return line();
  }

#ifdef _WIN32
  int pid_ = 0;
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = 0;
#endif
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  std::map<std::string, GameRegion> regions_;
};

}  // namespace qv::test
