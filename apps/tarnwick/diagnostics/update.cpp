#include "tarnwick/diagnostics/update.h"

namespace tarnwick {

UpdateResult finish_pending_update() { return UpdateFinished{0}; }

}  // namespace tarnwick
