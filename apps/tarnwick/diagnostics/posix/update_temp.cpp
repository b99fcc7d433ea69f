/*
 * Finds or creates a temporary folder for the current user and accepts it only when it is private
 * to that user.
 */
#include "tarnwick/diagnostics/update_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qv-platform/environment.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// A relative path would depend on the working directory, so it counts as unset.
std::optional<fs::path> absolute_from(const char* variable) {
  auto value = qv::platform::env_text(variable);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

}  // namespace

qv::Result<fs::path> update_temp_dir() {
  fs::path folder;
  if (auto runtime = absolute_from("XDG_RUNTIME_DIR")) {
    folder = *runtime / "tarnwick";
  } else {
    // The user id keeps users of a shared folder apart.
    folder = absolute_from("TMPDIR").value_or(fs::path("/tmp")) / fmt::format("tarnwick-{}", geteuid());
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return qv::fail(qv::Error::os(errno).context("creating {}", folder.string()));
  struct stat st {};
  // An existing folder is checked like a new one. lstat doesn't follow a link, so a link fails the
  // directory test; mode 0755 fails because 0755 & 077 is 055.
  if (lstat(folder.c_str(), &st) != 0) return qv::fail(qv::Error::os(errno).context("examining {}", folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return qv::fail(qv::Error::format("the temporary folder {} is not private to this user", folder.string()));
  return folder;
}

}  // namespace tarnwick
