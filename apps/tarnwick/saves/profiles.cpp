/*
 * Answers for a store without profiles: the list is empty, no owner id is found, and an install
 * returns an error without touching either folder.
 */
#include "tarnwick/saves/profiles.h"

namespace tarnwick {

std::vector<SaveProfile> list_profiles(const std::filesystem::path&) { return {}; }

std::optional<uint64_t> read_save_owner_id(const std::filesystem::path&) { return std::nullopt; }

qv::Result<SaveProfile> install_save_tree(const std::filesystem::path&, const std::filesystem::path&, uint64_t,
                                          const std::string&) {
  return std::unexpected(qv::Error("save profiles are not in this build yet"));
}

}  // namespace tarnwick
