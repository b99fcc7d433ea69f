#include "tarnwick/toolchain/requirement_reports.h"

namespace tarnwick {

// Stubs until the reports land.
int check_toolchain_cli(std::string&) { return 1; }
std::string requirements_markdown() { return {}; }

}  // namespace tarnwick
