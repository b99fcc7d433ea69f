#include "tarnwick/data/fetch.h"

namespace tarnwick {

std::vector<std::string> curl_arguments(const FetchRequest&, const std::filesystem::path&) { return {}; }

qv::Result<void> curl_download(const FetchRequest&, const std::filesystem::path&) {
  return qv::fail("download failed: not built yet");
}

qv::Result<std::string> curl_fetch(const FetchRequest&, const std::filesystem::path&) {
  return qv::fail("download failed: not built yet");
}

qv::Result<void> check_plain_tree(const std::filesystem::path&, std::string_view) { return {}; }

qv::Result<void> tar_unpack(const std::filesystem::path&, const std::filesystem::path&, std::string_view) {
  return qv::fail("running tar: not built yet");
}

}  // namespace tarnwick
