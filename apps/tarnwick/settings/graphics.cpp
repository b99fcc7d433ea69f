/*
 * Ties the Graphics settings to their JSON form and their text dump through one field table, which
 * reading, writing and dumping all share. Reading starts from the defaults and lays the given
 * values over them, so a partial object still gives a complete record. The label for the compile
 * thread count stands apart and depends only on the list of offered counts.
 */
#include <algorithm>

#include "tarnwick/settings/settings.h"

namespace tarnwick {

using json::field;

namespace {

// The quoted names are the stored keys. Renaming one makes files written earlier fall back to the
// default for that setting, while renaming only the member leaves them readable.
constexpr json::Field<Graphics> kGraphicsFields[] = {
    field<&Graphics::resolution>("resolution"),
    field<&Graphics::display_mode>("display_mode"),
    field<&Graphics::vsync>("vsync"),
    field<&Graphics::frame_limit>("frame_limit"),
    field<&Graphics::aspect>("aspect"),
    field<&Graphics::render_scale>("render_scale"),
    field<&Graphics::upscaling>("upscaling"),
    field<&Graphics::sharpening>("sharpening"),
    field<&Graphics::quality>("quality"),
    field<&Graphics::shader_precompile>("shader_precompile"),
    field<&Graphics::upscale_quality>("upscale_quality"),
    field<&Graphics::scene_scale>("scene_scale"),
    field<&Graphics::frame_gen>("frame_gen"),
    field<&Graphics::re_shade>("re_shade"),
    field<&Graphics::dlss_upscaler>("dlss_upscaler"),
    field<&Graphics::astc_quality>("astc_quality"),
    field<&Graphics::gpu>("gpu"),
    field<&Graphics::compile_threads>("compile_threads"),
    field<&Graphics::compile_priority>("compile_priority"),
    field<&Graphics::compile_eco>("compile_eco"),
    field<&Graphics::picture_width>("picture_width"),
    field<&Graphics::picture_height>("picture_height"),
    field<&Graphics::picture_scale>("picture_scale"),
    field<&Graphics::picture_set_by>("picture_set_by"),
};
constexpr json::Record<Graphics> kGraphics{"Graphics", kGraphicsFields};

}  // namespace

Graphics default_graphics_settings() { return Graphics{}; }

std::string compile_threads_label(uint32_t threads) {
  const auto& offered = graphics_options::kCompileThreads;
  // A count that is not offered, as from a file edited by hand, is shown the same as 0.
  if (threads == 0 || std::find(offered.begin(), offered.end(), threads) == offered.end()) return "Automatic";
  return std::to_string(threads);
}

qv::Result<void> read(const json::Value& v, Graphics& out) {
  // The reset comes before parsing, so after an error the caller's earlier settings are gone.
  out = default_graphics_settings();
  return json::read_record(v, kGraphics, out);
}

qv::Result<Graphics> read_graphics_settings(const json::Value& v) {
  Graphics g;
  // An error returns from here, and the partly filled local record is dropped.
  QV_TRY(read(v, g));
  return g;
}

void write(json::Writer& w, const Graphics& g) { json::write_record(w, kGraphics, g); }
void write_graphics_settings(const Graphics& g, json::Writer& w) { write(w, g); }
void dump(json::Dumper& d, const Graphics& g) { json::dump_record(d, kGraphics, g); }

}  // namespace tarnwick
