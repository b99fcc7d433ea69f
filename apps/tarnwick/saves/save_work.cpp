/*
 * Runs a save import or a profile load on a worker thread and hands the result to whoever polls
 * for it. The start functions create a shared SaveWork whose second owner is the worker's lambda,
 * so the object outlives a page that lets go of it. Progress flows out through tick, and a cancel
 * request flows back to the copy as tick's return value. Once finish has stored the outcome,
 * poll_save_work takes it and applies it to the page's state.
 */
#include "tarnwick/saves/save_work.h"

#include <fmt/format.h>

#include "qv-platform/thread.h"
#include "tarnwick/saves/save_import.h"
#include "tarnwick/saves/save_load.h"
#include "tarnwick/saves/saves_state.h"

namespace tarnwick {

namespace fs = std::filesystem;

SaveWork::Progress SaveWork::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

// Only raises a flag: the copy learns of it from its next tick, and done stays false until the
// worker calls finish.
void SaveWork::cancel() {
  std::lock_guard lock(mutex_);
  progress_.cancelling = true;
}

bool SaveWork::tick(uint64_t copied) {
  std::lock_guard lock(mutex_);
  progress_.copied = copied;
  return !progress_.cancelling;
}

void SaveWork::set_total(uint64_t total) {
  std::lock_guard lock(mutex_);
  progress_.total = total;
}

// Outcome and flag change under one lock, so a caller that sees done finds the outcome already
// stored.
void SaveWork::finish(Outcome outcome) {
  std::lock_guard lock(mutex_);
  outcome_ = std::move(outcome);
  finished_ = true;
}

// The exchange leaves nothing behind, so a second call gets nullopt although done stays true.
std::optional<SaveWork::Outcome> SaveWork::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(outcome_, std::nullopt);
}

bool SaveWork::done() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

namespace {

// A worker that could not be started does the work here instead: slower to
// draw, but the save is never left half done.
void run_worker(const char* name, const std::function<void()>& body) {
  // When the body runs here, the caller waits for the whole copy and gets back a work that is
  // already done.
  if (!qv::platform::start_thread(name, qv::platform::kWorkerStackSize, body)) body();
}

}  // namespace

std::shared_ptr<SaveWork> start_save_import(fs::path source, fs::path save_root, uint64_t owner, std::string stamp) {
  auto work = std::make_shared<SaveWork>("Importing the save");
  run_worker("qv-save-import", [work, source = std::move(source), save_root = std::move(save_root), owner,
                                      stamp = std::move(stamp)] {
    // Counted on the worker because walking a slow source takes time too; until then the total
    // reads 0.
    work->set_total(tree_file_stats(source).files);
    SaveWriteOptions options;
    options.tick = [&](uint64_t copied) { return work->tick(copied); };
    const auto [text, ok] = import_summary_text(install_save_tree(source, save_root, owner, stamp, options));
    work->finish({{text, ok ? Tone::Success : Tone::Error}, std::nullopt});
  });
  return work;
}

std::shared_ptr<SaveWork> start_profile_load(fs::path save_root, SaveProfile profile, uint64_t owner,
                                             std::optional<std::string> current_name, bool game_running) {
  auto work = std::make_shared<SaveWork>(fmt::format("Loading {}", profile.name));
  run_worker("qv-profile-load", [work, save_root = std::move(save_root), profile = std::move(profile), owner,
                                       current_name = std::move(current_name), game_running] {
    work->set_total(profile.files);
    const LoadOutcome done = load_profile_files(save_root, profile, owner, current_name, game_running,
                                                [&](uint64_t copied) { return work->tick(copied); });
    // The profile goes along only after a successful load, since its presence is what makes
    // poll_save_work apply it.
    work->finish({{done.message.text, done.message.tone},
                  done.loaded ? std::optional<SaveProfile>(profile) : std::nullopt});
  });
  return work;
}

bool save_work_busy(const SavesState& state) { return state.work && !state.work->done(); }

std::optional<std::pair<std::string, Tone>> poll_save_work(SavesState& state) {
  if (!state.work || !state.work->done()) return std::nullopt;
  auto outcome = state.work->take();
  state.work.reset();
  if (!outcome) return std::nullopt;
  if (outcome->loaded) apply_loaded_profile(state, *outcome->loaded);
  // The current save changed, or a staging came and went: list again.
  state.profile_cards.reset();
  state.listing.invalidate();
  return outcome->message;
}

}  // namespace tarnwick
