#pragma once
// The cooperative guest-thread scheduler: the game's threads run one at a time
// on the run's host thread inside one interpreter. A thread gives up the
// processor only when the run driver calls switch_thread (a blocking host
// call, a yield, the end of its time slice, the end of its function); the
// scheduler then saves it, runs the next runnable thread round-robin, polls
// waiting threads through their wake handlers, sleeps the host thread while
// only timed waits remain, and reports a deadlock or the end of all threads.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qv-boot/hle/host_state.h"
#include "qv-boot/hle/registry.h"
#include "qv-core/error.h"
#include "qv-lift/interpreter.h"

namespace qv::boot {

inline constexpr uint64_t kThreadLocalBytes = 512;
inline constexpr uint64_t kThreadNumberOffset = 0x110;   // u32 in the thread-local region
inline constexpr uint64_t kThreadObjectOffset = 0x1F8;   // u64 in the thread-local region
inline constexpr uint32_t kMainThreadNumber = 0x10000;
// The return address of every adopted thread's function: reaching it ends the thread.
inline constexpr uint64_t kThreadExitAddress = 0xFFFFFFFFFFFFFFF0;
// Exited threads the rotation holds before they are moved to Scheduler::retired.
inline constexpr size_t kRetireAfterExits = 64;

struct WaitRecord {
  std::string label;  // the function the thread waits in
  HleHandler wake = nullptr;
  uint64_t resume_pc = 0;  // where the thread continues when woken with a value
  bool timed = false;
};

struct ThreadState {
  struct Ready {};
  struct Waiting {
    WaitRecord wait;
  };
  struct Exited {};

  std::variant<Ready, Waiting, Exited> value;

  ThreadState() = default;
  ThreadState(Ready v) : value(v) {}
  ThreadState(Waiting v) : value(std::move(v)) {}
  ThreadState(Exited v) : value(v) {}

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  const WaitRecord* wait() const {
    auto* waiting = std::get_if<Waiting>(&value);
    return waiting ? &waiting->wait : nullptr;
  }
};

// The part of the interpreter that belongs to one guest thread.
struct ThreadContext {
  lift::CpuState cpu;  // x0..x30, sp, pc, v0..v31, nzcv, fpcr, fpsr, tpidr, tpidrro
  std::array<uint64_t, HostState::kThreadLocalSlots> thread_locals{};
};

// A set of small indices as bits, with a bit per non-empty word above them,
// so the next member after an index costs a few word reads at any size.
class IndexSet {
 public:
  static constexpr size_t npos = SIZE_MAX;
  void insert(size_t i);
  void erase(size_t i);
  bool contains(size_t i) const { return i / 64 < words_.size() && (words_[i / 64] >> (i % 64) & 1) != 0; }
  void clear();
  // The smallest member at or above `i`; npos when there is none.
  size_t next(size_t i) const;

 private:
  std::vector<uint64_t> words_, summary_;
};

// What a parked thread waits for (os/park.h).
struct ThreadPark {
  bool on_object = false;
  uint64_t object = 0;
  uint64_t deadline = UINT64_MAX;  // system tick; UINT64_MAX: none
  bool timed = false;              // the Block's flag: time alone can end the wait
};

struct GuestThread {
  ThreadState state;
  uint64_t thread_object = 0;  // key of the interpreter's thread registry
  ThreadContext context;       // valid while the thread is not current
  std::optional<ThreadPark> park = std::nullopt;  // set while it waits out of the rotation
};

struct SwitchOutcome {
  struct Switched {};
  struct Deadlock {
    std::string summary;
  };
  struct AllExited {};
  struct WakeFailed {
    std::string label;
    std::string text;
  };
  // The cancel flag was seen while only timed waits remained.
  struct Cancelled {};

  std::variant<Switched, Deadlock, AllExited, WakeFailed, Cancelled> value;

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(value);
  }
};

struct Scheduler {
  std::vector<GuestThread> threads;  // creation order; 0 is the main thread
  size_t current = 0;                // whose context is in the interpreter
  // Exited threads taken out of `threads` once more than kRetireAfterExits
  // have gathered there, by thread object: a run of many short threads would
  // otherwise pass them all at every switch.
  std::map<uint64_t, GuestThread> retired;
  size_t exits_in_rotation = 0;  // threads that left through switch_thread with Exited, still in `threads`
  // The entries of `threads` in the Exited state, so that asking whether another thread lives
  // costs the same at any thread count: counted as entries are tracked and as their state changes.
  size_t exited = 0;
  // The objects of `threads` and `retired`, rebuilt when their counts differ.
  std::unordered_set<uint64_t> known;
  uint64_t steps_at_switch = 0;      // the interpreter's step count when `current` took over
  uint64_t switches = 0;             // switches to a different thread
  uint64_t next_number = 1;          // numbers the adopted threads

  // The rotation: the indices into `threads` a switch visits, in order (those
  // ready, and those waiting that are polled). A parked thread leaves it and
  // is found again by its object (HostState::parked_threads) or its deadline.
  // Threads appended past `tracked` join it at the next switch.
  IndexSet rotation;
  std::multimap<uint64_t, size_t> parked_by_deadline;
  size_t parked = 0, parked_timed = 0;
  size_t tracked = 0;

  // Host hooks: the idle sleep (replaceable in tests) and the run's cancel flag,
  // looked at before every idle sleep.
  std::function<void(std::chrono::microseconds)> idle_sleep;
  const std::atomic<bool>* cancel = nullptr;

  // A scheduler whose running main thread owns `main_thread_object` and a fresh
  // thread-local region (number 0x10000), which becomes the interpreter's tpidrro.
  static Result<Scheduler> create(lift::Interpreter& interp, uint64_t main_thread_object);
};

// 512 zeroed bytes aligned to 512 from the page arena, holding the thread's
// number at +0x110 and its thread object at +0x1F8; the arena's text on failure.
Result<uint64_t> alloc_thread_local_region(lift::Interpreter& interp, uint32_t number, uint64_t thread_object);

// Drops the exited entries of the threads DestroyThread forgot, so an object
// created and started again is a new thread; then appends a Ready record for
// every thread of the registry that was started, has not exited and has no
// record yet, in thread object order: those HostState::started_threads names
// when it names any (it is emptied), else every record of the registry. A
// thread whose thread-local region cannot be made is not added: the error
// stops the run.
Result<void> adopt_started_threads(Scheduler& scheduler, lift::Interpreter& interp);

// Saves the running thread with `new_state` and hands the processor on. Once
// more than kRetireAfterExits threads have exited in the rotation, every
// exited one but the current is moved to `retired`, the others keeping their order.
SwitchOutcome switch_thread(Scheduler& scheduler, lift::Interpreter& interp, ThreadState new_state);

// "thread 0x{} in {}" for every waiting thread, joined with "; ".
std::string deadlock_summary(const Scheduler& scheduler);

// One line per thread: object, entry, state, pc and the callers from its frame
// chain; the rotation in creation order, then the retired threads by object.
std::vector<std::string> describe_waits(const Scheduler& scheduler, const lift::Interpreter& interp);

}  // namespace qv::boot
