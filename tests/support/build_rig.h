#pragma once
// An engine build on this machine: a stand-in engine folder whose scripts
// record how they were run, recording stand-ins for the Windows programs
// (cmd, pwsh, powershell, nasm; tests add uv or py) in a folder that heads PATH, real
// python3, venv, pip and git behind them, and services that describe a
// toolchain this machine does not have. Build children start from PATH =
// the stand-in folder, the real python3's folder, /usr/bin and /bin.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qv-platform/process.h"
#include "qv-platform/program_names.h"
#include "tarnwick/engine/build.h"
#include "tarnwick/data/engine_folder.h"
#include "tarnwick/engine/transcoders.h"
#include "tarnwick/engine/translator.h"
#include "qv-core/utf8.h"
#include "tarnwick/tasks/runner.h"
#include "tarnwick/tasks/tasks.h"
#include "tests/support/engine_stand_in.h"
#include "tests/support/launcher_env.h"
#include "tests/support/nso_writer.h"
#include "tests/support/stand_ins.h"
#include "tests/support/temp_dir.h"

namespace tarnwick::test {

// The interpreter python3 names, with links resolved: a venv made from it works without the shims.
inline const std::filesystem::path& real_python3() {
  static const std::filesystem::path python = [] {
    qv::platform::ProcessOptions options;
    options.argv = {"python3", "-c", "import sys; print(sys.executable)"};
    auto run = qv::platform::run(std::move(options));
    if (!run || !run->status.success() || run->lines.empty()) return std::filesystem::path("/usr/bin/python3");
    return std::filesystem::path(run->lines[0].text);
  }();
  return python;
}

// Writes a wheel of one empty package `name` into `folder` with python3's zipfile; gives its path.
inline std::filesystem::path make_wheel(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string script = fmt::format(
      "import zipfile, sys\n"
      "n = '{0}'\n"
      "p = sys.argv[1] + '/' + n + '-1.0-py3-none-any.whl'\n"
      "d = n + '-1.0.dist-info/'\n"
      "with zipfile.ZipFile(p, 'w') as z:\n"
      "    z.writestr(n + '/__init__.py', '')\n"
      "    z.writestr(d + 'METADATA', 'Metadata-Version: 2.1\\nName: ' + n + '\\nVersion: 1.0\\n')\n"
      "    z.writestr(d + 'WHEEL', 'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n')\n"
      "    z.writestr(d + 'RECORD', '')\n",
      name);
  qv::platform::ProcessOptions options;
  options.argv = {real_python3().string(), "-c", script, folder.string()};
  (void)qv::platform::run(std::move(options));
  return folder / (name + "-1.0-py3-none-any.whl");
}

// A recording script for the engine's Python scripts: appends its run to the
// stand-ins' record as the stand-ins do.
inline std::string recording_python_script(const std::filesystem::path& record_folder, const std::string& name) {
  return fmt::format(
      "import json, os, sys\n"
      "with open('{0}', 'a') as f:\n"
      "    f.write(json.dumps({{'program': '{1}', 'argv': sys.orig_argv[1:], 'cwd': os.getcwd(), 'env': dict(os.environ)}}) + '\\n')\n",
      (record_folder / "stand-ins.jsonl").string(), name);
}

struct BuildRig {
  LauncherEnv launcher;
  qv::test::TempDir dir;
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path engine;
  TaskCtx ctx;
  qv::Result<ToolchainInfo> toolchain = ToolchainInfo{};
  std::vector<std::string> probe_imports;  // modules the rig's Python probe imports
  BuildServices services;

  explicit BuildRig(std::string_view engine_name = "engine") : engine(dir / engine_name) {
    make_stand_in_engine(engine);
    toolchain->clang_cl = "/opt/llvm/bin/clang-cl";
    for (const char* name : {"cmd", "pwsh", "powershell", "nasm"}) qv::test::install_stand_in(bin, name);
    // The recompile script makes the six libraries; the prepare script records itself.
    qv::test::write_file(engine_path(engine, "recomp\\scripts\\build_game.cmd"),
                         "mkdir -p work/build/ravk\n"
                         "for m in main sdk subsdk0 subsdk1 subsdk2 rtld; do : > work/build/ravk/ravk_$m.lib; done\n");
    qv::test::write_file(engine_path(engine, "tools\\nso\\prepare_exefs.py"),
                         recording_python_script(bin, "prepare_exefs.py"));
    // main as the ExeFS holds it and as the prepare script leaves it: a
    // module with a build id, which the patches and the hook sites read.
    qv::test::NsoContents module;
    module.module_id[0] = 0x5A;
    module.text.bytes.assign(0x100, 0);
    const qv::Bytes nso = qv::test::write_nso(module);
    std::filesystem::create_directories(dir / "exefs");
    qv::test::write_file(dir / "exefs" / "main", std::string(nso.begin(), nso.end()));
    const auto prepared = engine_path(engine, "game\\dump\\exefs\\main");
    std::filesystem::create_directories(prepared.parent_path());
    qv::test::write_file(prepared, std::string(nso.begin(), nso.end()));
    qv::test::write_file(dir / "romfs" / "Data" / "readme.txt", "a RomFS folder with no shader archive");
    // The shaders as an earlier build left them: one block, extracted from
    // this RomFS folder and translated.
    const auto corpus = shader_corpus_dir(engine), spirv = shader_spirv_dir(engine);
    qv::test::write_file(corpus / ".romfs", qv::utf8_lossy((dir / "romfs").string()));
    qv::test::write_file(corpus / "unique.tsv", "id\tsize\nb0\t1\n");
    qv::test::write_file(spirv / "results.tsv", "id\ta\tb\tc\tstatus\nb0\t.\t.\t.\tok\n");
    qv::test::write_file(spirv / "b0.spv", "");
    // The texture transcoders' sources as an earlier fetch left them.
    for (const auto& f : kTextureSourceFiles) qv::test::write_file(engine_path(engine, f.windows_form), "fetched");
    std::filesystem::create_symlink(real_python3(), bin / "python");
    set_build_env_source([path = tool_path()] { return std::vector<EnvPair>{{"PATH", path}}; });

    ctx.state = std::make_shared<SharedTaskState>();
    for (auto label : task_step_labels(TaskKind::Engine)) {
      TaskStep step;
      step.label = std::string(label);
      ctx.state->state.steps.push_back(std::move(step));
    }
    ctx.log = std::make_shared<TaskLog>();
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    ctx.progress = std::make_shared<std::atomic<uint64_t>>(0);

    services.locate_engine = [this] { return std::optional(engine); };
    services.toolchain = [this]() -> const qv::Result<ToolchainInfo>& { return toolchain; };
    services.probe_toolchain = [](const auto&, const auto&, const auto&) -> qv::Result<void> { return {}; };
    services.inherited_env = [] { return std::vector<EnvPair>{}; };
    services.missing_tools = [] { return std::vector<std::string>{}; };
    services.install_hint = [](std::string_view) { return std::string(); };
    services.cmake_version = [] { return std::optional<std::string>("3.25.1"); };
    services.probe_python = [this](const std::filesystem::path& interpreter) { return probe(interpreter); };
    services.processor_count = [] { return std::optional<unsigned>(16); };
    services.cpu = [] { return CpuInfo{"Test CPU", true, true, true, true, true}; };
    services.vcvars = [] { return std::optional<std::filesystem::path>(); };
    services.vcvars_version = [] { return std::optional<uint32_t>(); };
    services.play_dir = [] { return play_dir(); };
    services.tool_path = [this] { return tool_path(); };
  }
  ~BuildRig() { set_build_env_source(nullptr); }
  BuildRig(const BuildRig&) = delete;
  BuildRig& operator=(const BuildRig&) = delete;

  std::filesystem::path interpreter() const { return qv::platform::venv_python(engine_venv_dir(engine)); }

  std::string tool_path() const {
    return fmt::format("{}:{}:/usr/bin:/bin", bin.string(), real_python3().parent_path().string());
  }

  // The rig's module probe: the interpreter answers and imports `probe_imports`.
  PythonStatus probe(const std::filesystem::path& interpreter) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(interpreter, ec)) return PythonMissing{};
    std::string code = "import sys\n";
    for (const auto& m : probe_imports) code += "import " + m + "\n";
    code += "print(sys.version.split()[0]); print(sys.executable)\n";
    qv::platform::ProcessOptions options;
    options.argv = {interpreter.string(), "-I", "-c", code};
    auto run = qv::platform::run(std::move(options));
    if (!run || !run->status.success() || run->lines.size() < 2)
      return PythonFailed{"an engine package does not import"};
    return PythonProbe{run->lines[0].text, run->lines[1].text};
  }

  // A real environment in the engine folder that the rig's probe passes.
  void make_venv() {
    qv::platform::ProcessOptions options;
    options.argv = {real_python3().string(), "-m", "venv", "--without-pip", engine_venv_dir(engine).string()};
    (void)qv::platform::run(std::move(options));
  }

  std::expected<std::filesystem::path, std::string> build() {
    return build_game(ctx, services, dir / "exefs", dir / "romfs", std::nullopt);
  }

  std::vector<qv::test::StandInRun> runs() const { return qv::test::stand_in_runs(bin); }
  // The runs that are no "--version" probe.
  std::vector<qv::test::StandInRun> script_runs() const {
    std::vector<qv::test::StandInRun> out;
    for (auto& r : runs())
      if (!(r.argv.size() == 2 && r.argv[1] == "--version")) out.push_back(r);
    return out;
  }
  void clear_runs() const {
    std::error_code ec;
    std::filesystem::remove(bin / "stand-ins.jsonl", ec);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.lines;
  }
  std::vector<TaskStep> steps() const {
    std::lock_guard lock(ctx.state->mutex);
    return ctx.state->state.steps;
  }
  // The lines that begin with `prefix`, in order.
  std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

}  // namespace tarnwick::test
