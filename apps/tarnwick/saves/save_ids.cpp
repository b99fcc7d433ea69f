/*
 * Hashes the identifier's bytes as they stand, so a different case or prefix changes the key.
 */
#include "tarnwick/saves/save_ids.h"

#include <span>

#include "qv-core/digest.h"

namespace tarnwick {

uint32_t save_id_key(std::string_view identifier) {
  return static_cast<uint32_t>(
      qv::fnv1_64(std::span(reinterpret_cast<const uint8_t*>(identifier.data()), identifier.size())));
}

}  // namespace tarnwick
