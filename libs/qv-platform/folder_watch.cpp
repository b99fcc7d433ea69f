#include "qv-platform/folder_watch.h"

#include <string>

#include "qv-core/files.h"

namespace qv::platform {

namespace {

struct Fnv1a {
  uint64_t h = 0xcbf29ce484222325ull;
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  }
  template <class V>
  void add_value(const V& v) {
    add(&v, sizeof v);
  }
};

}  // namespace

uint64_t tree_signature(const std::filesystem::path& root, size_t depth, uint64_t max_entries) {
  Fnv1a f;
  WalkOptions options;
  options.skip_unreadable = true;
  options.max_entries = max_entries;
  // A walk stopped by its bound still fingerprints what it met; an error is
  // folded in so a root that comes or goes changes the signature.
  const auto walked = walk_tree(root, options, [&](const WalkEntry& e) {
    const std::string name = e.relative.generic_string();
    f.add(name.data(), name.size() + 1);
    f.add_value(e.type);
    f.add_value(e.size);
    f.add_value(e.write_time.time_since_epoch().count());
    return e.depth >= depth ? WalkStep::SkipChildren : WalkStep::Continue;
  });
  f.add_value(walked.has_value());
  return f.h;
}

}  // namespace qv::platform
