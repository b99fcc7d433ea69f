#pragma once
// The requirement reports of the command line: --check-toolchain checks this
// PC and proves the toolchain; --print-requirements prints the table as Markdown.

#include <string>

namespace tarnwick {

// The report (written to `out`) and the exit status: 0 the build can start,
// 1 a needed tool or the toolchain has a problem, 2 the test build failed.
int check_toolchain_cli(std::string& out);
// The table as Markdown, one row per requirement.
std::string requirements_markdown();

}  // namespace tarnwick
