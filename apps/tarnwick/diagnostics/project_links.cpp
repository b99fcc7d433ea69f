/*
 * Forms the project's addresses from the release feed's constants and holds the About page's
 * links, credits and legal notice as fixed data. project_page builds on project_repository and
 * is_project_address compares with the same text, so a page formed with a path such as "/issues"
 * passes the check. The two address helpers cut views out of the text they are given and copy
 * nothing.
 */
#include "tarnwick/diagnostics/project_links.h"

#include <fmt/format.h>

#include "tarnwick/diagnostics/release_check.h"

namespace tarnwick {

std::string project_repository() { return fmt::format("{}/{}", kReleaseSite, kReleaseRepository); }

std::string project_page(std::string_view path) { return project_repository() + std::string(path); }

bool is_project_address(std::string_view url) {
  const std::string repository = project_repository();
  if (!repository.starts_with("https://") || !url.starts_with(repository)) return false;
  // The prefix alone does not settle it, since a longer repository name can begin with ours. The
  // next character has to end the name: "/issues" passes, "-old" is refused.
  const std::string_view rest = url.substr(repository.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '#' || rest.front() == '?';
}

const ProjectSites kProjectSites{
    .website = "https://tarnwick.dev",
    .gitlab = "https://gitlab.com/VelkinDigital/Tarnwick",
    .mirror_name = "Codeberg",
    .mirror_glyph = "CB",
    .mirror = "https://codeberg.org/VelkinDigital/Tarnwick",
    .fallback = "https://velkindigital.github.io/Tarnwick",
    .maker = "https://github.com/VelkinDigital",
};

std::string_view address_without_scheme(std::string_view url) {
  if (const size_t at = url.find("://"); at != std::string_view::npos) url.remove_prefix(at + 3);
  return url;
}

std::string_view address_host(std::string_view url) {
  url = address_without_scheme(url);
  // Without a '/', '?' or '#' the search gives npos and the whole rest is the host; a port stays
  // part of it. The view points into the caller's text, which must outlive it.
  return url.substr(0, url.find_first_of("/?#"));
}

namespace {

// The four contributors' handles are not known yet: their rows keep the
// role line with an empty name until they are supplied.
constexpr CreditRow kCredits[] = {
    {"Velkin", "design, engineering and the Tarnwick identity"},
    {"", "the authors of the baseline engine project and everyone who contributed to it"},
    {"", "preserved the engine project's final release after its repository was removed"},
    {"", "an HDR tone-curve patch and two engine updates"},
    {"", "maintains the engine fork that supplies those updates"},
    {"marrowfen", "SPIR-V shader translation, MIT"},
    {"Dear ImGui and GLFW", "the launcher interface, MIT and zlib"},
    {"pugixml, mingw-w64 and SDL2",
     "Cheat Engine tables (MIT); game memory and controller access through the Windows API headers (ZPL-2.1) "
     "and SDL2's controllers on Linux (zlib)"},
    {"gamebanana.com", "the mod site the Mods page installs from; each mod belongs to its author"},
    {"musl", "the guest math library, a port of musl's, MIT"},
    {"LZ4 and Zstandard", "module and asset decompression, BSD-2-Clause (LZ4), BSD-3-Clause or GPL-2 (Zstandard)"},
    {"QEMU", "used in development as an independent AArch64 reference, GPL-2"},
    {"rude", "the RUDE development bridge"},
};
// Ties the table to the count the header states, so a row added or removed stops the build until
// the number is changed too.
static_assert(std::size(kCredits) == 13);

}  // namespace

std::span<const CreditRow> credit_rows() { return kCredits; }

std::string_view legal_notice() {
  // The game developer's name is not supplied yet; the notice names the role.
  return "Tarnwick is an independent project and is not affiliated with, endorsed by, or supported by Nintendo or "
         "by the game's developer.";
}

}  // namespace tarnwick
