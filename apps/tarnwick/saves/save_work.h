#pragma once
// Save imports and profile loads on a worker thread: the copy can take long
// (a save folder on a slow or network drive), so the Saves page starts it,
// shows its progress with a Cancel button and takes the outcome in a later
// frame. The state is shared behind a mutex; the worker holds its own copy.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tarnwick/saves/save_profiles.h"
#include "tarnwick/settings/page.h"

namespace tarnwick {

struct SavesState;

class SaveWork {
 public:
  struct Progress {
    std::string what;  // "Importing the save", "Loading {}"
    uint64_t copied = 0, total = 0;
    bool cancelling = false;
  };
  struct Outcome {
    std::pair<std::string, Tone> message;
    std::optional<SaveProfile> loaded;  // a profile load that went through
  };

  explicit SaveWork(std::string what) { progress_.what = std::move(what); }
  Progress progress() const;
  void cancel();
  // The worker's side: counts a file, and whether to go on.
  bool tick(uint64_t copied);
  void set_total(uint64_t total);
  void finish(Outcome outcome);
  // The UI's side: the outcome once, when the worker is done.
  std::optional<Outcome> take();
  bool done() const;

 private:
  mutable std::mutex mutex_;
  Progress progress_;
  std::optional<Outcome> outcome_;
  bool finished_ = false;
};

// Starts install_save_tree of `source` on a worker; its toast is "Imported ..." or "Import failed: ...".
std::shared_ptr<SaveWork> start_save_import(std::filesystem::path source, std::filesystem::path save_root,
                                            uint64_t owner, std::string stamp);
// Starts load_profile_files on a worker.
std::shared_ptr<SaveWork> start_profile_load(std::filesystem::path save_root, SaveProfile profile, uint64_t owner,
                                             std::optional<std::string> current_name, bool game_running);
// Whether a save write runs: the page disables every button that would start another.
bool save_work_busy(const SavesState& state);
// Takes a finished worker's outcome: a load applied to `state`, the message to show.
std::optional<std::pair<std::string, Tone>> poll_save_work(SavesState& state);

}  // namespace tarnwick
