#pragma once
// Where the project lives and who it stands on: the repository address every
// issue, docs and tracker address is formed from, the About page's link
// tiles with their mirrors and fallback, and the credit rows. One table, so
// a move of the project is one edit.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick {

// The repository: kReleaseSite joined with kReleaseRepository, the release feed's own.
std::string project_repository();
// The repository address followed by `path` ("/issues", "#readme").
std::string project_page(std::string_view path);
// An address the launcher opens for the project: https and under the repository.
bool is_project_address(std::string_view url);

struct ProjectSites {
  std::string_view website;      // the project site
  std::string_view gitlab;       // the mirror on GitLab
  std::string_view mirror_name;  // the second mirror's host, as its tile names it
  std::string_view mirror_glyph;
  std::string_view mirror;       // the mirror on that host
  std::string_view fallback;     // used when the project's domain cannot be reached
  std::string_view maker;        // the maker's account page
};
extern const ProjectSites kProjectSites;

// The address without its scheme ("tarnwick.dev"), and its host alone.
std::string_view address_without_scheme(std::string_view url);
std::string_view address_host(std::string_view url);

struct CreditRow {
  std::string_view name;
  std::string_view role;
};
// Thirteen rows: the maker, four contributors, the eight components.
std::span<const CreditRow> credit_rows();

// The legal notice of the About page.
std::string_view legal_notice();

}  // namespace tarnwick
