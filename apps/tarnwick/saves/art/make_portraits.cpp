// Draws the five built-in character portraits at build time: a bust on a
// two-colour ground, each character with its own colours, hair and mark.
// Writes <out>/<key>.png, 80 x 80, 8-bit RGBA, opaque.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace {

// Channels run from 0 to 1 as floats, so colours can be blended and summed without rounding until
// main turns them into bytes.
struct Rgb {
  float r, g, b;
};
// Splits 0xRRGGBB into its channels: 0x35507A has red 0x35 = 53, stored as 53 / 255, about 0.208.
Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f}; }
// t = 0 gives a and t = 1 gives b. t is not clamped, so callers keep it in that range.
Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

enum class Hair : int { Short, Long, Crest, Hood, Braid };

struct Character {
  const char* key;
  unsigned sky, ground, skin, hair, cloth, mark;
  Hair hair_kind;
};
constexpr Character kCharacters[] = {
    {"brannock", 0x35507A, 0x131C2E, 0xE2B48E, 0x6B3A1E, 0x8A2E2E, 0xE8C35A, Hair::Short},
    {"gorvix", 0x4A6B3A, 0x17220F, 0xC98F62, 0x202020, 0x5B6E2A, 0xB7D36A, Hair::Crest},
    {"mirquel", 0x6A3F7A, 0x1F1226, 0xF0CDB2, 0xD8D2C4, 0x3F4FA8, 0x9FD8F0, Hair::Long},
    {"ulvareth", 0x7A4632, 0x261410, 0xA9744F, 0x2E2A5A, 0x2F2F3A, 0xF07A4A, Hair::Hood},
    {"zelph", 0x2F6F73, 0x0E2224, 0xF2D0B0, 0xE07B2A, 0x2F7A52, 0xF5E27A, Hair::Braid},
};

constexpr int kSize = 80;
constexpr int kSub = 4;  // samples per pixel side

// The squared distance from the centre in units of the radii: below 1 is inside, 1 is the edge.
// For the head (centre 40, 36, radii 14, 17) the point (47, 36) gives 0.5 * 0.5 = 0.25. Neither
// radius may be zero.
float ellipse(float x, float y, float cx, float cy, float rx, float ry) {
  const float dx = (x - cx) / rx, dy = (y - cy) / ry;
  return dx * dx + dy * dy;
}

// The colour of one sample point of a portrait (coordinates in pixels).
Rgb sample(const Character& c, float x, float y) {
  // Each step below paints over the earlier ones, so the order of the steps is the layering, from
  // the ground up to the mark.
  const float t = y / kSize;
  Rgb out = mix(hex(c.sky), hex(c.ground), t);
  // A soft halo behind the head.
  if (float d = ellipse(x, y, 40, 34, 30, 30); d < 1) out = mix(out, hex(c.mark), 0.18f * (1 - d));
  // Shoulders and chest.
  if (y > 56 && ellipse(x, y, 40, 86, 34, 30) < 1) out = hex(c.cloth);
  // The half width grows from 2.5 at y = 60 to 7.5 at y = 80; the repeated ellipse test keeps the
  // line on the cloth.
  if (y > 60 && std::fabs(x - 40) < 2.5f + (y - 60) * 0.25f && ellipse(x, y, 40, 86, 34, 30) < 1)
    out = mix(hex(c.cloth), hex(c.mark), 0.6f);  // a collar line
  // Hair behind the head.
  switch (c.hair_kind) {
    case Hair::Long:
      if (ellipse(x, y, 40, 44, 19, 26) < 1 && y < 68) out = hex(c.hair);
      break;
    case Hair::Hood:
      if (ellipse(x, y, 40, 36, 22, 24) < 1) out = hex(c.hair);
      break;
    case Hair::Braid:
      if (ellipse(x, y, 55, 50, 5, 14) < 1) out = hex(c.hair);
      break;
    default:
      break;
  }
  // Neck and head.
  if (std::fabs(x - 40) < 6 && y > 44 && y < 60) out = mix(hex(c.skin), hex(0x000000), 0.15f);
  if (ellipse(x, y, 40, 36, 14, 17) < 1) out = hex(c.skin);
  // Hair over the head.
  const bool top = ellipse(x, y, 40, 32, 15, 15) < 1 && y < 29;
  switch (c.hair_kind) {
    case Hair::Short:
      if (top) out = hex(c.hair);
      break;
    case Hair::Crest:
      // The head's ellipse begins at y = 36 - 17 = 19, so the strip stands about 7 pixels above
      // it.
      if (std::fabs(x - 40) < 4 && y > 12 && y < 30) out = hex(c.hair);
      break;
    case Hair::Long:
    case Hair::Braid:
      if (top || (ellipse(x, y, 40, 30, 16, 12) < 1 && y < 27)) out = hex(c.hair);
      break;
    case Hair::Hood:
      // The same ellipse as behind the head, painted again above y = 24 because the head has
      // covered it there.
      if (y < 24 && ellipse(x, y, 40, 36, 22, 24) < 1) out = hex(c.hair);
      break;
  }
  // Eyes and the character's mark on the brow.
  if (ellipse(x, y, 34.5f, 37, 1.8f, 1.4f) < 1 || ellipse(x, y, 45.5f, 37, 1.8f, 1.4f) < 1) out = hex(0x1A1A22);
  // Short hair gets no brow mark; its mark colour shows in the halo and the collar line.
  if (ellipse(x, y, 40, 30.5f, 2.0f, 2.0f) < 1 && c.hair_kind != Hair::Short) out = hex(c.mark);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-portraits OUTPUT_FOLDER\n");
    return 2;
  }
  for (const Character& c : kCharacters) {
    std::vector<unsigned char> rgba(size_t(kSize) * kSize * 4);
    for (int py = 0; py < kSize; ++py)
      for (int px = 0; px < kSize; ++px) {
        Rgb sum{0, 0, 0};
        for (int sy = 0; sy < kSub; ++sy)
          for (int sx = 0; sx < kSub; ++sx) {
            // Samples lie at the centres of a 4 x 4 grid, at offsets 0.125, 0.375, 0.625 and
            // 0.875; averaging them smooths the edges.
            const Rgb s = sample(c, px + (sx + 0.5f) / kSub, py + (sy + 0.5f) / kSub);
            sum = {sum.r + s.r, sum.g + s.g, sum.b + s.b};
          }
        const float n = kSub * kSub;
        unsigned char* o = &rgba[(size_t(py) * kSize + px) * 4];
        // The clamp keeps float error in the average from leaving the byte's range before the
        // cast.
        o[0] = static_cast<unsigned char>(std::lround(std::clamp(sum.r / n, 0.0f, 1.0f) * 255));
        o[1] = static_cast<unsigned char>(std::lround(std::clamp(sum.g / n, 0.0f, 1.0f) * 255));
        o[2] = static_cast<unsigned char>(std::lround(std::clamp(sum.b / n, 0.0f, 1.0f) * 255));
        o[3] = 255;
      }
    const std::string path = std::string(argv[1]) + "/" + c.key + ".png";
    // The last argument is the row stride in bytes, 80 * 4 = 320. The writer returns 0 on failure,
    // for example when the output folder does not exist.
    if (!stbi_write_png(path.c_str(), kSize, kSize, 4, rgba.data(), kSize * 4)) {
      std::fprintf(stderr, "make-portraits: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
