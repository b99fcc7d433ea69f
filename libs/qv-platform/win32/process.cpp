// Win32 processes: CreateProcessW into a job object (which stops the whole
// tree, and kills it if we die), stdout and stderr through overlapped named
// pipes, and one monitor thread that waits on the pipes and the process handle.
//
// Only the child's three standard handles are inherited (an explicit handle
// list), so a pipe never leaks into another child started at the same time,
// and a stream ends when the child's tree lets go of it.

#include "qv-platform/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <thread>

#include "qv-platform/environment.h"
#include "qv-platform/process_shared.h"
#include "qv-platform/win32/win32_util.h"

namespace qv::platform {
namespace {

using win32::Handle;

constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr UINT kStoppedExitCode = 1;

std::atomic<unsigned> pipe_counter{0};

struct PipePair {
  Handle ours;    // overlapped server end
  Handle theirs;  // inheritable client end
};

// inbound: the child writes, we read.
Result<PipePair> make_pipe(bool inbound) {
  const std::wstring name = L"\\\\.\\pipe\\tarnwick-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                           std::to_wstring(pipe_counter++);
  const DWORD access = (inbound ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) | FILE_FLAG_OVERLAPPED |
                       FILE_FLAG_FIRST_PIPE_INSTANCE;
  Handle server(CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                 PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBuffer, kPipeBuffer, 0, nullptr));
  if (!server) return fail(win32::last_error().context("creating a pipe"));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle client(CreateFileW(name.c_str(), inbound ? GENERIC_WRITE : GENERIC_READ, 0, &sa, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!client) return fail(win32::last_error().context("opening a pipe"));
  return PipePair{std::move(server), std::move(client)};
}

Result<Handle> inheritable_copy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return Handle();
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return fail(win32::last_error().context("sharing a standard handle with the child"));
  return Handle(copy);
}

Result<Handle> null_device(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr));
  if (!h) return fail(win32::last_error().context("opening NUL"));
  return h;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) env.push_back(wide_to_utf8(p));
  FreeEnvironmentStringsW(block);
  return env;
}

std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// CreateProcessW wants the block sorted by name without regard to case.
std::wstring environment_block(const std::vector<std::string>& env) {
  std::vector<std::wstring> entries;
  for (const auto& e : env) entries.push_back(utf8_to_wide(e));
  std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
    auto name = [](const std::wstring& s) { return s.substr(0, s.find(L'=', 1)); };
    return upper(name(a)) < upper(name(b));
  });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool is_batch_file(const std::filesystem::path& p) {
  const auto ext = upper(p.extension().wstring());
  return ext == L".BAT" || ext == L".CMD";
}

// cmd.exe has its own reading of a command line: it expands %NAME% even inside
// quotes and has no reliable escape for '"'. Arguments that would change what
// the command does are refused instead of passed on.
Result<void> check_batch_argument(const std::string& arg, const std::string& program) {
  if (arg.find_first_of("\"%\r\n") != std::string::npos)
    return fail("the argument {} cannot be passed safely to the batch file {}", arg, program);
  return {};
}

// The application and the command line that start `argv` as resolved to `program`.
Result<std::pair<std::wstring, std::wstring>> command_line(const std::filesystem::path& program,
                                                           const std::vector<std::string>& argv) {
  if (!is_batch_file(program)) {
    std::wstring line = quote_argument(utf8_to_wide(argv[0]));
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + quote_argument(utf8_to_wide(argv[i]));
    return std::pair{program.wstring(), line};
  }
  const std::string shown = wide_to_utf8(program.wstring());
  QV_TRY(check_batch_argument(shown, shown));
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return fail(win32::last_error().context("finding cmd.exe"));
  const std::wstring cmd = std::wstring(system_dir, n) + L"\\cmd.exe";
  // /s: cmd strips exactly the outer quotes and reads the rest as it is.
  std::wstring line = L"cmd.exe /d /e:ON /v:OFF /s /c \"\"" + program.wstring() + L"\"";
  for (size_t i = 1; i < argv.size(); ++i) {
    QV_TRY(check_batch_argument(argv[i], shown));
    line += L" \"" + utf8_to_wide(argv[i]) + L"\"";
  }
  line += L"\"";
  return std::pair{cmd, line};
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::vector<std::wstring> program_extensions() {
  const DWORD n = GetEnvironmentVariableW(L"PATHEXT", nullptr, 0);
  std::wstring value(n, L'\0');
  if (n > 0) value.resize(GetEnvironmentVariableW(L"PATHEXT", value.data(), n));
  if (value.empty()) value = L".COM;.EXE;.BAT;.CMD";
  std::vector<std::wstring> exts;
  size_t start = 0;
  while (start <= value.size()) {
    const auto end = std::min(value.find(L';', start), value.size());
    if (end > start) exts.push_back(value.substr(start, end - start));
    start = end + 1;
  }
  return exts;
}

// `base` as it is when it names an extension, then with each of PATHEXT's.
std::optional<std::filesystem::path> existing_program(const std::filesystem::path& base,
                                                      const std::vector<std::wstring>& exts) {
  if (base.has_extension() && is_file(base)) return base;
  for (const auto& ext : exts) {
    auto candidate = base;
    candidate += ext;
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> find_program(std::string_view name) {
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  if (n > 0) path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  return find_program(name, wide_to_utf8(path));
}

Result<std::filesystem::path> find_program(std::string_view name, std::string_view path_list) {
  if (name.empty()) return fail("no program was given to start");
  const auto exts = program_extensions();
  const std::filesystem::path given(utf8_to_wide(name));
  if (name.find_first_of("/\\:") != std::string_view::npos) {
    if (auto found = existing_program(given, exts)) {
      std::error_code ec;
      return std::filesystem::absolute(*found, ec);
    }
    return fail("program {} does not exist", name);
  }
  // Unlike CreateProcess's own search, neither our folder nor the current one
  // is searched: only PATH.
  for (const auto& folder : search_path_folders(path_list)) {
    if (auto found = existing_program(folder / given, exts)) return *found;
  }
  return fail("program {} was not found on PATH", name);
}

bool process_alive(int64_t pid) {
  if (pid <= 0 || pid > std::numeric_limits<DWORD>::max()) return false;
  Handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's: it exists
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

struct Process::State {
  explicit State(ProcessOptions& options)
      : shared(std::move(options.on_line), options.queue_lines), on_stdout_bytes(std::move(options.on_stdout_bytes)) {}

  // One overlapped stream: a pipe end, its pending operation and buffer.
  struct Channel {
    Handle pipe;
    Handle event;  // manual reset, owned by `op`
    OVERLAPPED op{};
    bool pending = false;
    std::vector<char> buffer;
  };

  detail::ProcessShared shared;
  std::function<void(std::string_view)> on_stdout_bytes;
  Handle process, job;
  DWORD pid = 0;
  std::array<Channel, 2> streams;  // stdout, stderr
  Channel input;
  std::string input_text;
  size_t input_done = 0;
  Handle wake;  // set when the owner goes away
  std::thread monitor;
  bool released = false;  // the child outlives the handle

  // Monitor thread only.
  std::array<detail::LineSplitter, 2> splitters;
  bool finished = false;  // the exit is seen and the child's own output delivered

  void run_monitor();

 private:
  auto emitter(size_t i) {
    return [this, i](std::string text) {
      shared.deliver(OutputLine{i == 0 ? Stream::Stdout : Stream::Stderr, std::move(text)});
    };
  }
  void close_stream(size_t i);
  void start_read(size_t i);
  size_t collect_read(size_t i);
  void start_write();
  void collect_write();
  bool wait_for_events();
  void drain_after_exit(size_t i);
  void finish_child();
  void cancel_pending();
};

void Process::State::close_stream(size_t i) {
  splitters[i].flush(emitter(i));
  streams[i].pipe.reset();
}

// Starts a read on stream i unless one is pending; a stream that has ended is closed.
void Process::State::start_read(size_t i) {
  Channel& c = streams[i];
  if (!c.pipe || c.pending) return;
  ResetEvent(c.event.get());
  c.op = OVERLAPPED{};
  c.op.hEvent = c.event.get();
  if (ReadFile(c.pipe.get(), c.buffer.data(), static_cast<DWORD>(c.buffer.size()), nullptr, &c.op) ||
      GetLastError() == ERROR_IO_PENDING) {
    c.pending = true;  // a read done at once is collected like a pending one
  } else {
    close_stream(i);
  }
}

// Collects a finished read on stream i; returns the bytes taken.
size_t Process::State::collect_read(size_t i) {
  Channel& c = streams[i];
  if (!c.pending) return 0;
  DWORD n = 0;
  if (GetOverlappedResult(c.pipe.get(), &c.op, &n, FALSE)) {
    c.pending = false;
    const std::string_view bytes(c.buffer.data(), n);
    if (i == 0 && on_stdout_bytes)
      on_stdout_bytes(bytes);
    else
      splitters[i].feed(bytes, emitter(i));
    return n;
  }
  if (GetLastError() == ERROR_IO_INCOMPLETE) return 0;
  c.pending = false;
  close_stream(i);  // ERROR_BROKEN_PIPE: every writer has closed it
  return 0;
}

// Writes the next piece of the input unless a write is pending; stdin closes when all is written.
void Process::State::start_write() {
  if (!input.pipe || input.pending) return;
  if (input_done == input_text.size()) {
    input.pipe.reset();
    return;
  }
  ResetEvent(input.event.get());
  input.op = OVERLAPPED{};
  input.op.hEvent = input.event.get();
  const DWORD size = static_cast<DWORD>(std::min<size_t>(input_text.size() - input_done, kPipeBuffer));
  if (WriteFile(input.pipe.get(), input_text.data() + input_done, size, nullptr, &input.op) ||
      GetLastError() == ERROR_IO_PENDING)
    input.pending = true;
  else
    input.pipe.reset();  // the child closed its stdin
}

void Process::State::collect_write() {
  if (!input.pending) return;
  DWORD n = 0;
  if (GetOverlappedResult(input.pipe.get(), &input.op, &n, FALSE)) {
    input.pending = false;
    input_done += n;
  } else if (GetLastError() != ERROR_IO_INCOMPLETE) {
    input.pending = false;
    input.pipe.reset();
  }
}

// Sleeps until a pending operation ends or the child exits; false when the owner is going away.
bool Process::State::wait_for_events() {
  std::array<HANDLE, 5> handles{};
  DWORD count = 0;
  handles[count++] = wake.get();
  if (!finished) handles[count++] = process.get();
  for (auto& c : streams)
    if (c.pending) handles[count++] = c.event.get();
  if (input.pending) handles[count++] = input.event.get();
  const DWORD woke = WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
  return woke != WAIT_OBJECT_0 && woke != WAIT_FAILED;
}

// Everything the child wrote before exiting is in the pipe now. Takes what is
// there, bounded, in case a grandchild keeps writing.
void Process::State::drain_after_exit(size_t i) {
  Channel& c = streams[i];
  auto left_in_pipe = [&c] {
    DWORD left = 0;
    PeekNamedPipe(c.pipe.get(), nullptr, 0, nullptr, &left, nullptr);
    return left;
  };
  size_t budget = c.pipe ? c.buffer.size() + left_in_pipe() : 0;
  while (c.pipe && budget > 0) {
    if (!c.pending) {
      if (left_in_pipe() == 0) break;
      start_read(i);
      continue;
    }
    const size_t n = collect_read(i);
    if (c.pending) {
      if (left_in_pipe() == 0) break;  // the read waits for data nobody has written yet
      WaitForSingleObject(c.event.get(), INFINITE);
      continue;
    }
    budget -= std::min(n, budget);
  }
  if (c.pipe) splitters[i].flush(emitter(i));
}

void Process::State::finish_child() {
  for (size_t i = 0; i < 2; ++i) drain_after_exit(i);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  finished = true;
  shared.finish(ExitStatus{.code = static_cast<int>(code)});
}

// Buffers must outlive the operations that write into them.
void Process::State::cancel_pending() {
  for (Channel* c : {&streams[0], &streams[1], &input}) {
    if (!c->pending) continue;
    CancelIoEx(c->pipe.get(), &c->op);
    DWORD n = 0;
    GetOverlappedResult(c->pipe.get(), &c->op, &n, TRUE);
    c->pending = false;
  }
}

void Process::State::run_monitor() {
  for (;;) {
    for (size_t i = 0; i < 2; ++i) start_read(i);
    start_write();
    if (!wait_for_events()) break;
    for (size_t i = 0; i < 2; ++i) collect_read(i);
    collect_write();
    if (!finished && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) finish_child();
    if (finished && !streams[0].pipe && !streams[1].pipe) break;
  }
  cancel_pending();
  for (size_t i = 0; i < 2; ++i) splitters[i].flush(emitter(i));
  shared.close_streams();
}

// The job object of each child ends it with the launcher: no orphan to find.
std::vector<int64_t> processes_within(const std::filesystem::path&) { return {}; }
size_t end_processes_within(const std::filesystem::path&) { return 0; }

Result<void> start_in_new_console(const std::vector<std::string>& argv) {
  ProcessOptions options{.argv = argv};
  auto [shown, env, program] = QV_TRY(detail::plan_start(options, current_environment(), kEnvNamesIgnoreCase));
  // A batch file goes through cmd's /s form, which keeps & and blanks of its path inside the quotes.
  auto [application, line] = QV_TRY(command_line(program, options.argv));
  auto block = environment_block(env);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No job object and no inherited handles: the window outlives the launcher.
  const DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_CONSOLE;
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, flags, block.data(), nullptr,
                      &startup, &info))
    return fail(win32::last_error().context("starting {}", shown));
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

Result<Process> Process::start(ProcessOptions options) {
  auto [shown, env, program] = QV_TRY(detail::plan_start(options, current_environment(), kEnvNamesIgnoreCase));
  auto [application, line] = QV_TRY(command_line(program, options.argv));

  auto state = std::make_unique<State>(options);
  const bool capture = options.output == OutputMode::Capture;
  Handle child_in, child_out, child_err;
  if (capture) {
    for (size_t i = 0; i < 2; ++i) {
      auto pipe = QV_TRY(make_pipe(true));
      state->streams[i].pipe = std::move(pipe.ours);
      (i == 0 ? child_out : child_err) = std::move(pipe.theirs);
    }
  } else {
    child_out = QV_TRY(inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE)));
    child_err = QV_TRY(inheritable_copy(GetStdHandle(STD_ERROR_HANDLE)));
  }
  switch (options.input_mode) {
    case InputMode::Null: child_in = QV_TRY(null_device(false)); break;
    case InputMode::Inherit: child_in = QV_TRY(inheritable_copy(GetStdHandle(STD_INPUT_HANDLE))); break;
    case InputMode::Text: {
      auto pipe = QV_TRY(make_pipe(false));
      state->input.pipe = std::move(pipe.ours);
      child_in = std::move(pipe.theirs);
      break;
    }
  }
  for (State::Channel* c : {&state->streams[0], &state->streams[1], &state->input}) {
    c->event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!c->event) return fail(win32::last_error().context("starting {}", shown));
    c->buffer.resize(kPipeBuffer);
  }
  state->wake = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!state->wake) return fail(win32::last_error().context("starting {}", shown));

  // The job kills the tree on stop(), and by itself when its last handle closes.
  state->job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (!state->job) return fail(win32::last_error().context("starting {}", shown));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
    return fail(win32::last_error().context("starting {}", shown));

  // Inherit exactly the standard handles.
  std::vector<HANDLE> inherit;
  for (const Handle* h : {&child_in, &child_out, &child_err})
    if (*h && std::ranges::find(inherit, h->get()) == inherit.end()) inherit.push_back(h->get());
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    return fail(win32::last_error().context("starting {}", shown));
  if (!inherit.empty() && !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    return fail(win32::last_error().context("starting {}", shown));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_in.get();
  startup.StartupInfo.hStdOutput = child_out.get();
  startup.StartupInfo.hStdError = child_err.get();
  startup.lpAttributeList = attrs;

  auto block = environment_block(env);
  const std::wstring dir = options.working_dir.empty() ? std::wstring() : options.working_dir.wstring();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (capture) flags |= CREATE_NO_WINDOW;  // a console tool run for its output shows no window
  PROCESS_INFORMATION info{};
  const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags,
                                      block.data(), dir.empty() ? nullptr : dir.c_str(), &startup.StartupInfo, &info);
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!created) return fail(Error::os(static_cast<int>(create_error)).context("starting {}", shown));
  state->process = Handle(info.hProcess);
  Handle thread(info.hThread);
  state->pid = info.dwProcessId;
  if (!AssignProcessToJobObject(state->job.get(), info.hProcess)) {
    const auto error = win32::last_error();
    TerminateProcess(info.hProcess, kStoppedExitCode);
    WaitForSingleObject(info.hProcess, INFINITE);
    return fail(Error(error).context("starting {}", shown));
  }
  ResumeThread(thread.get());
  // The child's ends close here, when the handles go out of scope.

  state->input_text = std::move(options.input);
  State* s = state.get();
  s->monitor = std::thread([s] { s->run_monitor(); });
  return Process(std::move(state));
}

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process::~Process() {
  if (!state_) return;
  if (!state_->released) TerminateJobObject(state_->job.get(), kStoppedExitCode);
  state_->shared.abandon();  // a reader waiting for room in the queue stops waiting
  SetEvent(state_->wake.get());
  if (state_->monitor.joinable()) state_->monitor.join();
}

int64_t Process::pid() const { return state_->pid; }
void Process::stop() { TerminateJobObject(state_->job.get(), kStoppedExitCode); }

void Process::release() {
  // Closing the job's last handle would end the child: drop that limit.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  SetInformationJobObject(state_->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  state_->released = true;
}

detail::ProcessShared& detail::shared_of(Process::State& state) { return state.shared; }

}  // namespace qv::platform
