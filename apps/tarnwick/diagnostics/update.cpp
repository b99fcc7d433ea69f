#include "tarnwick/diagnostics/update.h"

namespace tarnwick {

UpdateResult finish_pending_update() { return UpdateFinished{0}; }

void remove_update_leftovers(bool) {}

}  // namespace tarnwick
