#pragma once
// The run's host state: what the handler families keep between calls (mounts
// and open files, guest threads, the host log, the launcher's settings, named
// values). The runtime owns it; the interpreter only carries a pointer to it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-lift/interpreter.h"

namespace qv::boot {

namespace fs {
class HeldFile;
}
struct HleResult;

// Named scalar values the handler families share ("pmr.default", "export.{}").
using ValueMap = std::map<std::string, uint64_t, std::less<>>;
// Settings the launcher hands to a run, by name.
using LauncherSettings = std::map<std::string, std::string, std::less<>>;

// A guest thread the game created (nn::os::CreateThread, pthread_create), kept
// by the address of its thread object; the scheduler adopts it once started.
struct GuestThreadRecord {
  uint64_t entry = 0;      // the thread function
  uint64_t argument = 0;   // its x0
  uint64_t stack_top = 0;  // initial sp, a multiple of 16
  uint64_t name = 0;       // guest address of its name text; 0 until set
  int32_t priority = 0;
  bool started = false;
  bool exited = false;  // set by the run driver when the thread function returns
};

// A guest mount: the host folder (or .nup file) behind it.
struct FsMount {
  std::filesystem::path root;
  bool writable = false;
};
// An open file or folder handle: the host path it was opened on and the mode as passed.
struct FsOpenFile {
  std::filesystem::path path;
  int32_t mode = 0;
  // A file of a folder mount, held open from OpenFile on; none inside a .nup.
  std::shared_ptr<fs::HeldFile> held = nullptr;
};
struct FsOpenDir {
  std::filesystem::path path;
  int32_t mode = 0;
  uint64_t position = 0;  // entries already returned
};

// The run's host log: lines the run report carries. The guest can add lines
// without end (debug output, one line per open file...), so the log keeps at
// most kBudgetBytes of them, counting each line's own cost; the first line
// past the budget is replaced by one that says so, and later lines are dropped.
class HostLog {
 public:
  static constexpr uint64_t kBudgetBytes = 16 << 20;
  static constexpr uint64_t kLineCost = sizeof(std::string);

  using value_type = std::string;
  using const_iterator = std::vector<std::string>::const_iterator;
  using iterator = const_iterator;

  void push_back(std::string line) {
    if (full_) {
      ++dropped_;
      return;
    }
    if (line.size() + kLineCost > kBudgetBytes - used_) {
      full_ = true;
      ++dropped_;
      lines_.push_back(fmt::format("host log: its budget of {} bytes is used up; later lines are dropped", kBudgetBytes));
      return;
    }
    used_ += line.size() + kLineCost;
    lines_.push_back(std::move(line));
  }
  void clear() { *this = HostLog{}; }
  // Whether the budget was reached, and how many lines were dropped since.
  bool full() const { return full_; }
  uint64_t dropped() const { return dropped_; }

  size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const std::string& back() const { return lines_.back(); }
  const std::string& operator[](size_t i) const { return lines_[i]; }
  const std::string& at(size_t i) const { return lines_.at(i); }
  const_iterator begin() const { return lines_.begin(); }
  const_iterator end() const { return lines_.end(); }
  operator const std::vector<std::string>&() const { return lines_; }
  friend bool operator==(const HostLog& log, const std::vector<std::string>& lines) { return log.lines_ == lines; }

 private:
  std::vector<std::string> lines_;
  uint64_t used_ = 0, dropped_ = 0;
  bool full_ = false;
};

// What the handler that just blocked waits for, when it says (os/park.h).
struct ParkRequest {
  void (*wake)(HleResult&, lift::Interpreter&) = nullptr;  // the Block's wake handler it belongs to
  bool on_object = false;
  uint64_t object = 0;
  uint64_t deadline = UINT64_MAX;  // system tick; UINT64_MAX: none
};

// Host-side state the handler families keep between calls; empty at creation.
struct HostState {
  static constexpr size_t kThreadLocalSlots = 16;

  ValueMap values;
  HostLog host_log;
  LauncherSettings settings;

  // File system: where the run's RomFS (a folder or a .nup file) and save data
  // live, the mounts, the open files and folders and the handle counter they share.
  std::optional<std::filesystem::path> romfs_source;
  std::optional<std::filesystem::path> save_dir;
  std::map<std::string, FsMount> fs_mounts;  // by mount name, byte-wise
  std::map<uint64_t, FsOpenFile> fs_open_files;
  std::map<uint64_t, FsOpenDir> fs_open_dirs;
  uint64_t fs_next_handle = 0;

  // Threads.
  std::map<uint64_t, GuestThreadRecord> thread_registry;  // by thread object address
  uint64_t thread_generation = 0;   // counted up whenever a thread becomes startable
  std::vector<uint64_t> forgotten_threads;  // destroyed since the scheduler last looked
  std::vector<uint64_t> started_threads;    // started since the scheduler last looked
  uint64_t current_thread = 0;  // guest address of the running thread's object
  std::array<uint64_t, kThreadLocalSlots> thread_locals{};  // the running thread's, saved with its context
  uint16_t thread_local_mask = 0;  // bit i: slot i handed out, the same slot in every thread
  // Parked waits (os/park.h): the scheduler's threads out of its rotation, by
  // the object they wait on, and those whose object changed since it looked.
  ParkRequest park_request;
  std::multimap<uint64_t, size_t> parked_threads;
  std::vector<size_t> unparked_threads;
  std::set<std::pair<uint64_t, uint64_t>> wakes_also;  // a change of .first wakes .second's waiters too

  uint64_t random_device_state = 0;  // the C++ runtime's random device; 0 until first use
};

// Points `interp` at `state`, which must outlive every handler call on it.
inline void attach_host(lift::Interpreter& interp, HostState& state) { interp.host_context = &state; }

// The host state of `interp`; attach_host (or own_host) came first.
inline HostState& host(lift::Interpreter& interp) { return *static_cast<HostState*>(interp.host_context); }
inline const HostState& host(const lift::Interpreter& interp) {
  return *static_cast<const HostState*>(interp.host_context);
}

// For a bare interpreter (tests, benchmarks): a fresh state kept in the
// interpreter's own extension slots, so it lives exactly as long as they do.
inline HostState& own_host(lift::Interpreter& interp) {
  struct Owned {
    HostState state;
  };
  // A slot's object stays at its address until the slots go, so the pointer may be kept.
  HostState* state = interp.hooks.extensions->with<Owned>([](Owned& o) { return &o.state; });
  attach_host(interp, *state);
  return *state;
}

}  // namespace qv::boot
