// One launcher racing another for an engine folder's lock: waits for the go
// file, takes the lock, says whether it got it and, if so, holds it until the
// release file appears.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "tarnwick/engine/build.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4) return 2;
  const fs::path lock = argv[1], go = argv[2], release = argv[3];
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto taken = tarnwick::BuildLock::take(lock);
  if (!taken) {
    std::printf("refused: %s\n", taken.error().c_str());
    return 3;
  }
  std::printf("took\n");
  std::fflush(stdout);
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
