#pragma once
// last-boot.json: the report of the most recent boot test, kept in the data
// folder for the user to read. Nothing in the launcher reads it back.

#include <filesystem>
#include <string>

#include "qv-boot/run/run.h"
#include "qv-core/error.h"

namespace tarnwick {

// The report as pretty-printed JSON (two spaces a level, no final line break).
// Texts the guest produced are written as UTF-8 with ill-formed bytes replaced.
qv::Result<std::string> boot_report_text(const qv::boot::RunReport& report);

// {data_dir}/last-boot.json, replaced whole or left as it was.
qv::Result<void> write_boot_report(const std::filesystem::path& data_dir, const qv::boot::RunReport& report);

}  // namespace tarnwick
