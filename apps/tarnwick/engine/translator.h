#pragma once
// The shader translator: where a prebuilt one lies, its sources fetched with
// git at a pinned commit, its command line, and the tally of what it left
// untranslated.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-core/error.h"
#include "tarnwick/settings/settings.h"
#include "tarnwick/tasks/tasks.h"

namespace tarnwick {

// Where the translator's sources come from. Only https URLs are cloned.
struct TranslatorSource {
  std::string url;
  std::string pin;  // the commit the checkout must stand at
  bool placeholder = false;  // the url is kTranslatorSourcePlaceholder: no source is configured
  bool operator==(const TranslatorSource&) const = default;
};
inline constexpr std::string_view kTranslatorPin = "a82350bb774f70fcbd41c9987bf67a3775409963";
// The one row the build uses; tests point it at a repository of their own.
TranslatorSource translator_source();
void set_translator_source(TranslatorSource source);
// The source config.json names (paths.translator_source, trimmed) at the pinned commit.
TranslatorSource translator_source_from(const Paths& paths);

// `url` with its user part (before '@' in the authority) written "***".
std::string url_without_user(std::string_view url);

// Clones the pinned sources into work/refs/marrowfen unless a complete
// checkout is there; two attempts.
qv::Result<void> fetch_translator_sources(const TaskCtx& ctx, const std::filesystem::path& engine);

// Translates the corpus into work/shaders/spirv with the prebuilt translator,
// or with `dll` through dotnet.
qv::Result<void> run_shader_translator(const TaskCtx& ctx, const std::filesystem::path& engine,
                                       const std::optional<std::filesystem::path>& prebuilt,
                                       const std::filesystem::path& dll);

struct TranslationTally {
  std::vector<std::string> untranslated;  // in the order of unique.tsv
  size_t blocks = 0;
  size_t translated = 0;
  size_t failed = 0;
};
// unique.tsv of the corpus against results.tsv and the .spv files of `output`.
qv::Result<TranslationTally> tally_translation(const std::filesystem::path& corpus,
                                               const std::filesystem::path& output);

// The non-empty first columns (text before the first tab) of the lines after
// `header_lines`; a CR before a line feed is dropped.
std::vector<std::string_view> first_columns(std::string_view text, size_t header_lines);

}  // namespace tarnwick
