#pragma once
// The open slot of the save editor: the decoded file, the values being edited
// and the values as last loaded or saved; writing the edits back.

#include <filesystem>
#include <string>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/saves/save_ids.h"
#include "tarnwick/saves/savefile.h"
#include "tarnwick/saves/slot_units.h"

namespace tarnwick {

struct SlotSummary {
  SaveSlot slot;
  PlayerFields player;
  std::vector<SlotUnit> units;
  struct Baseline {
    PlayerFields player;
    std::vector<SlotUnit> units;
  } baseline;
};

// Decodes the slot and reads its player fields and units; the baseline is the same.
qv::Result<SlotSummary> read_slot_summary(const std::filesystem::path& path, const SaveIdTables& ids);
// The edits differ from the baseline.
bool slot_dirty(const SlotSummary& s);
// The values back to the baseline.
void revert_slot_edits(SlotSummary& s);

struct SaveOutcome {
  bool saved = false;
  // "Saved {path}; the original is kept as {name}.orig" or "Could not save: {why}".
  std::string status;
};
// Writes the player fields and every unit field into the payload, then the
// file back with its backup; on success the baseline becomes the values.
SaveOutcome save_slot_edits(SlotSummary& s);

}  // namespace tarnwick
