#pragma once
// Driving the tool stand-in (tests/support/tool_stand_in): install copies of it
// under the names of outside programs, say what each prints and how it ends,
// and read back every run it recorded. Test programs that use this get the
// stand-in's path as QV_TOOL_STAND_IN.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-core/json.h"
#include "qv-platform/program_names.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

struct StandInBehaviour {
  std::string out{};  // written to stdout
  std::string err{};  // written to stderr
  int exit = 0;
  unsigned sleep_ms = 0;            // before it ends
  std::vector<std::string> set{};   // cmd: the listing a script's "set" line prints
};

struct StandInRun {
  std::string program;  // the name it ran under, without ".exe"
  std::vector<std::string> argv;
  std::string cwd;
  std::map<std::string, std::string> env;
};

namespace detail {

inline std::filesystem::path behaviours_file(const std::filesystem::path& folder) { return folder / "stand-ins.json"; }

inline std::map<std::string, StandInBehaviour> read_behaviours(const std::filesystem::path& folder) {
  std::map<std::string, StandInBehaviour> all;
  auto doc = qv::json::parse(read_file_text(behaviours_file(folder)));
  if (!doc) return all;
  for (const auto& m : doc->members()) {
    StandInBehaviour b;
    if (auto* v = m.value.find("stdout")) b.out = v->str();
    if (auto* v = m.value.find("stderr")) b.err = v->str();
    if (auto* v = m.value.find("exit"))
      b.exit = static_cast<int>(v->kind() == qv::json::Kind::UInt ? v->as_uint() : v->as_negint());
    if (auto* v = m.value.find("sleep_ms")) b.sleep_ms = static_cast<unsigned>(v->as_uint());
    if (auto* v = m.value.find("set"))
      for (const auto& l : v->items()) b.set.push_back(l.str());
    all[m.key] = std::move(b);
  }
  return all;
}

}  // namespace detail

// Installs the stand-in as `folder/name` (".exe" added on Windows) acting as
// `b`; installing the same name again changes its behaviour.
inline std::filesystem::path install_stand_in(const std::filesystem::path& folder, std::string_view name,
                                              const StandInBehaviour& b = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path program = folder / qv::platform::program_file_name(name);
  // Removed first: the Windows build's copy_file will not overwrite.
  std::error_code ec;
  fs::remove(program, ec);
  fs::copy_file(QV_TOOL_STAND_IN, program);
  fs::permissions(program, fs::perms::owner_all);

  auto all = detail::read_behaviours(folder);
  all[std::string(name)] = b;
  qv::json::Writer w(qv::json::Layout::indented);
  w.begin_object();
  for (const auto& [key, v] : all) {
    w.key(key);
    w.begin_object();
    w.key("stdout"); w.string(v.out);
    w.key("stderr"); w.string(v.err);
    w.key("exit"); w.sint(v.exit);
    w.key("sleep_ms"); w.uint(v.sleep_ms);
    w.key("set"); w.begin_array();
    for (const auto& l : v.set) w.string(l);
    w.end_array();
    w.end_object();
  }
  w.end_object();
  write_file(detail::behaviours_file(folder), w.text());
  return program;
}

// Every run of the stand-ins in `folder`, oldest first.
inline std::vector<StandInRun> stand_in_runs(const std::filesystem::path& folder) {
  std::vector<StandInRun> runs;
  const std::string text = read_file_text(folder / "stand-ins.jsonl");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = qv::json::parse(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!line) continue;
    StandInRun run;
    if (auto* v = line->find("program")) run.program = v->str();
    if (auto* v = line->find("argv"))
      for (const auto& a : v->items()) run.argv.push_back(a.str());
    if (auto* v = line->find("cwd")) run.cwd = v->str();
    if (auto* v = line->find("env"))
      for (const auto& m : v->members()) run.env[m.key] = m.value.str();
    runs.push_back(std::move(run));
  }
  return runs;
}

// The names the stand-ins in `folder` ran under, in order.
inline std::vector<std::string> stand_in_programs(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& r : stand_in_runs(folder)) names.push_back(r.program);
  return names;
}

}  // namespace qv::test
