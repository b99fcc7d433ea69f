// What this build is configured with: the files that the CMake cache values
// name, embedded whole. Linked into the launcher's library apart from the
// rest of it, so that a test program links a configuration of its own in its
// place.

#include "tarnwick/gamedata/known_dump.h"

#include "embedded/tested_dump_manifest.h"

namespace tarnwick {

std::string_view tested_dump_manifest() { return kTestedDumpManifest; }

}  // namespace tarnwick
