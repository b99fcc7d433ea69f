#include "tarnwick/pages/troubleshoot.h"

namespace tarnwick {

void setup_readiness_checklist(std::string_view, const Palette&, LauncherApp&, const ReadinessInputs&) {}

}  // namespace tarnwick
