#include "tarnwick/pages/update_explainer.h"

#include "tarnwick/pages/placeholder.h"
#include "tarnwick/app/sections.h"

namespace tarnwick {

// Not in this build yet: the placeholder says so and draws nothing else.
void update_explainer_drawer(bool& open, const Palette& p, std::string_view heading, std::string_view subheading) {
  drawer_heading_row(p, heading, subheading, open);
  if (open) not_available_section(p, {}, "The update explainer");
}

}  // namespace tarnwick
