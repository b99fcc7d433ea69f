#pragma once
// The process environment as UTF-8 text, and where this program says it lives.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::platform {

// The value of an environment variable; none when it is unset or its value is
// not valid text (bytes that are not UTF-8 here, unpaired surrogates on Windows).
std::optional<std::string> env_text(std::string_view name);

// Sets (or, with none, removes) a variable of this process.
void set_env_text(std::string_view name, const std::optional<std::string>& value);

// Windows holds one variable whatever the letter case of its name (PATH and
// Path are the same); elsewhere names are exact.
#if defined(_WIN32)
inline constexpr bool kEnvNamesIgnoreCase = true;
#else
inline constexpr bool kEnvNamesIgnoreCase = false;
#endif
// Whether two names are one variable (ignore_case: ASCII letters in any case).
bool env_names_equal(std::string_view a, std::string_view b, bool ignore_case = kEnvNamesIgnoreCase);

// A listing of variables as (name, value), such as a captured `set` output.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;
// The first pair that is the variable `name`, or null.
std::pair<std::string, std::string>* find_env_pair(EnvPairs& pairs, std::string_view name,
                                                   bool ignore_case = kEnvNamesIgnoreCase);
const std::pair<std::string, std::string>* find_env_pair(const EnvPairs& pairs, std::string_view name,
                                                         bool ignore_case = kEnvNamesIgnoreCase);

// The per-user folder where programs keep their settings: APPDATA's value
// when it is set and not empty. Linux normally has no APPDATA, so there it
// stands in as $XDG_CONFIG_HOME, else $HOME/.config (each only as an absolute
// path). None when nothing names one.
std::optional<std::filesystem::path> user_settings_folder();

// This program's command-line arguments after its own name, as the system
// holds them (text that is not valid is shown with replacement characters).
std::vector<std::string> program_arguments();

// Makes executable_path() answer `path` (none: the real path again), so that a
// test can act as a copy of the program installed in a folder of its own.
void override_executable_path(std::optional<std::filesystem::path> path);

}  // namespace qv::platform
