/*
 * Opens a path under the temporary directory that names no library, expects the error to begin
 * with it, and expects null from an empty library's lookup.
 */
#include "qv-platform/shared_library.h"

#include <gtest/gtest.h>

namespace {

using qv::platform::SharedLibrary;

TEST(SharedLibrary, MissingLibraryIsNamed) {
  const auto path = std::filesystem::temp_directory_path() / "qv-no-such-library.so";
  auto library = SharedLibrary::open(path);
  ASSERT_FALSE(library);
  EXPECT_TRUE(library.error().text().starts_with("loading " + path.string())) << library.error().text();
  EXPECT_EQ(SharedLibrary().symbol("anything"), nullptr);
}

}  // namespace
