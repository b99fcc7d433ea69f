#pragma once
// python3's rendering of a JSON text, the yardstick of the report files:
// read strictly as UTF-8 with member order kept (a repeated key fails), then
// written back with json.dumps(indent=2, ensure_ascii=False).

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir.h"

namespace tarnwick::test {

inline bool python3_available() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// One rendering per text, in order, each empty when python3 refuses its text;
// one python3 process for them all.
inline std::vector<std::string> python_pretty(const std::vector<std::string>& texts) {
  qv::test::TempDir dir;
  for (size_t i = 0; i < texts.size(); ++i) qv::test::write_file(dir / fmt::format("{}.json", i), texts[i]);
  qv::test::write_file(dir / "pretty.py", R"(import json, os, sys
def pairs(items):
    keys = [k for k, _ in items]
    if len(keys) != len(set(keys)):
        raise ValueError("repeated key")
    return dict(items)
for i in range(int(sys.argv[2])):
    name = os.path.join(sys.argv[1], f"{i}.json")
    try:
        with open(name, encoding="utf-8", errors="strict") as f:
            text = json.dumps(json.loads(f.read(), object_pairs_hook=pairs), indent=2, ensure_ascii=False)
    except ValueError:
        text = ""
    with open(name + ".out", "w", encoding="utf-8", newline="") as f:
        f.write(text)
)");
  const std::string cmd =
      fmt::format("python3 '{}' '{}' {}", (dir / "pretty.py").string(), dir.path().string(), texts.size());
  std::vector<std::string> out(texts.size());
  if (std::system(cmd.c_str()) != 0) return out;
  for (size_t i = 0; i < texts.size(); ++i) out[i] = qv::test::read_file_text(dir / fmt::format("{}.json.out", i));
  return out;
}

}  // namespace tarnwick::test
