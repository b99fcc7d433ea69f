#include "qv-platform/memory_facts.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace qv::platform {

namespace {

std::string_view trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// "Name:   1234 kB" -> 1234 (KiB).
std::optional<uint64_t> meminfo_kib(std::string_view text, std::string_view name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    const std::string_view rest = trim(line.substr(colon + 1));
    uint64_t kib = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    return kib;
  }
  return std::nullopt;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SystemMemoryFacts memory_facts_from_meminfo(std::string_view meminfo) {
  SystemMemoryFacts f;
  auto mib = [](std::optional<uint64_t> kib) -> std::optional<uint64_t> {
    if (!kib) return std::nullopt;
    return *kib >> 10;
  };
  f.total_mib = mib(meminfo_kib(meminfo, "MemTotal"));
  f.available_mib = mib(meminfo_kib(meminfo, "MemAvailable"));
  const auto limit = meminfo_kib(meminfo, "CommitLimit"), committed = meminfo_kib(meminfo, "Committed_AS");
  // Linux lets the commit charge pass its limit when overcommit is allowed: nothing is left then.
  if (limit && committed) f.commit_free_mib = (*limit > *committed ? *limit - *committed : 0) >> 10;
  return f;
}

std::optional<uint64_t> installed_mib_from_sysfs(const std::filesystem::path& memory_dir) {
  const auto size_text = read_small_file(memory_dir / "block_size_bytes");
  if (!size_text) return std::nullopt;
  const std::string_view hex = trim(*size_text);
  uint64_t block = 0;
  const auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), block, 16);
  if (ec != std::errc() || ptr != hex.data() + hex.size() || block == 0) return std::nullopt;
  std::error_code walk;
  uint64_t online = 0;
  for (std::filesystem::directory_iterator it(memory_dir, walk), end; !walk && it != end; it.increment(walk)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("memory") || name.size() == 6 ||
        name.find_first_not_of("0123456789", 6) != std::string::npos)
      continue;
    const auto state = read_small_file(it->path() / "state");
    if (state && trim(*state) == "online") ++online;
  }
  if (online == 0) return std::nullopt;
  // Block sizes are powers of two of at least 1 MiB.
  return online * (block >> 20);
}

}  // namespace qv::platform
