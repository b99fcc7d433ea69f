#pragma once
// What the running thread's POSIX attributes say about it, for thread_test.cpp.

#include <pthread.h>

#include <optional>
#include <string>

namespace qv::platform::test {

// Linux keeps 15 bytes of a thread's name.
inline constexpr size_t kKeptNameBytes = 15;

struct ThreadFacts {
  std::string name;
  size_t stack_bytes = 0;
  std::optional<bool> detached;  // when the system can tell
};

inline ThreadFacts current_thread_facts() {
  ThreadFacts facts;
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  facts.name = name;
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstacksize(&attr, &facts.stack_bytes);
  int state = -1;
  pthread_attr_getdetachstate(&attr, &state);
  facts.detached = state == PTHREAD_CREATE_DETACHED;
  pthread_attr_destroy(&attr);
  return facts;
}

}  // namespace qv::platform::test
