#include "qv-platform/thread.h"

#include <memory>

#include "qv-platform/win32/win32_util.h"

namespace qv::platform {
namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// SetThreadDescription came with Windows 10 1607; looked up so that older
// systems still start the thread, unnamed.
void name_current_thread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) set_description(GetCurrentThread(), utf8_to_wide(name).c_str());
}

DWORD WINAPI thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  name_current_thread(start->name);
  auto body = std::move(start->body);
  start.reset();
  body();
  return 0;
}

}  // namespace

Result<void> start_thread(std::string name, std::size_t stack_size, std::function<void()> body) {
  auto start = std::make_unique<Start>(Start{name, std::move(body)});
  // The size reserves the stack's address range; pages are committed as it grows.
  HANDLE thread = CreateThread(nullptr, stack_size, thread_main, start.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (!thread) return fail(win32::last_error().context("starting thread {}", name));
  start.release();  // thread_main owns it now
  CloseHandle(thread);  // detached: nothing waits for it
  return {};
}

}  // namespace qv::platform
