// What this build is configured with: the files that the CMake cache values
// name, embedded whole. Linked into the launcher's library apart from the
// rest of it, so that a test program links a configuration of its own in its
// place.

#include "tarnwick/gamedata/known_dump.h"
#include "tarnwick/toolchain/carried_tools.h"

#include "embedded/carried_tool_digests.h"
#include "embedded/tested_dump_manifest.h"

namespace tarnwick {

std::string_view tested_dump_manifest() { return kTestedDumpManifest; }

std::string_view carried_tool_digests() { return kCarriedToolDigests; }

}  // namespace tarnwick
