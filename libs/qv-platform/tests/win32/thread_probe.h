#pragma once
// What Windows says about the running thread, for thread_test.cpp.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <optional>
#include <string>

#include "qv-core/utf8.h"

namespace qv::platform::test {

// Windows keeps the whole name.
inline constexpr size_t kKeptNameBytes = std::string::npos;

struct ThreadFacts {
  std::string name;
  size_t stack_bytes = 0;        // the reserved range
  std::optional<bool> detached;  // a closed handle leaves nothing to ask
};

// GetThreadDescription is looked up as the backend looks up its setter.
inline std::string current_thread_name() {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (!get) return "(no GetThreadDescription)";
  PWSTR text = nullptr;
  if (FAILED(get(GetCurrentThread(), &text))) return "(failed)";
  std::string name = qv::wide_to_utf8(text);
  LocalFree(text);
  return name;
}

inline ThreadFacts current_thread_facts() {
  ThreadFacts facts;
  facts.name = current_thread_name();
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  facts.stack_bytes = high - low;
  return facts;
}

}  // namespace qv::platform::test
