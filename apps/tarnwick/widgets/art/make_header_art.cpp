// Draws the six themes' header art at build time: a crest of rings, a
// monogram and light streaks on a transparent ground, in each theme's accent,
// highlight and wordmark colours. Writes <out>/<theme>.png.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace {

struct Rgb {
  float r, g, b;
};
Rgb hex(unsigned v) { return {((v >> 16) & 255) / 255.0f, ((v >> 8) & 255) / 255.0f, (v & 255) / 255.0f}; }

struct Art {
  const char* name;
  int width, height;
  unsigned accent, highlight, wordmark;
};
constexpr Art kArt[] = {
    {"velkin", 922, 439, 0x3F80FF, 0x79A8FF, 0xCFD4DC}, {"arcade", 1274, 512, 0xFF2E97, 0x29E3FF, 0xFFD23F},
    {"bw", 922, 439, 0x2A5BD0, 0x5C8CFF, 0xC9A227},     {"ember", 922, 439, 0xF97316, 0xFB923C, 0xF4C15A},
    {"verdant", 922, 439, 0x10B981, 0x34D399, 0xD9C56A}, {"frost", 922, 439, 0x38BDF8, 0x7DD3FC, 0xCFE3F2},
};

float coverage(float dist) { return std::clamp(0.5f - dist, 0.0f, 1.0f); }  // dist in pixels, negative inside

struct Canvas {
  int w, h;
  std::vector<float> r, g, b, a;
  Canvas(int w_, int h_) : w(w_), h(h_), r(size_t(w_) * h_), g(r.size()), b(r.size()), a(r.size()) {}
  // Paints colour c with coverage cov over pixel i (straight alpha "over").
  void over(size_t i, Rgb c, float cov) {
    float na = cov + a[i] * (1 - cov);
    if (na <= 0) return;
    r[i] = (c.r * cov + r[i] * a[i] * (1 - cov)) / na;
    g[i] = (c.g * cov + g[i] * a[i] * (1 - cov)) / na;
    b[i] = (c.b * cov + b[i] * a[i] * (1 - cov)) / na;
    a[i] = na;
  }
};

float seg_dist(float px, float py, float ax, float ay, float bx, float by) {
  float vx = bx - ax, vy = by - ay, wx = px - ax, wy = py - ay;
  float t = std::clamp((wx * vx + wy * vy) / (vx * vx + vy * vy), 0.0f, 1.0f);
  return std::hypot(wx - vx * t, wy - vy * t);
}

void draw(const Art& art, Canvas& c) {
  Rgb accent = hex(art.accent), light = hex(art.highlight), gold = hex(art.wordmark);
  float cx = c.w * 0.5f, cy = c.h * 0.5f, s = c.h / 439.0f;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) {
      size_t i = size_t(y) * c.w + x;
      float px = x + 0.5f, py = y + 0.5f;
      float dx = px - cx, dy = py - cy, d = std::hypot(dx, dy);
      // Horizon lines fading out to the sides.
      for (int k = -2; k <= 2; ++k) {
        float ly = cy + k * 34 * s;
        float fade = std::max(0.0f, 1.0f - std::abs(dx) / (c.w * 0.5f));
        c.over(i, k == 0 ? light : accent, coverage(std::abs(py - ly) - 0.6f * s) * fade * (k == 0 ? 0.55f : 0.25f));
      }
      // Outer ring and its soft glow.
      float ring = std::abs(d - 150 * s) - 7 * s;
      c.over(i, accent, std::exp(-std::max(ring, 0.0f) / (14 * s)) * 0.35f);
      c.over(i, accent, coverage(ring));
      c.over(i, light, coverage(std::abs(d - 150 * s) - 1.2f * s) * 0.9f);
      // Inner ring, broken at the top and bottom.
      float ang = std::atan2(dy, dx);
      if (std::abs(std::sin(ang)) < 0.93f) c.over(i, gold, coverage(std::abs(d - 118 * s) - 2.5f * s));
      // Disc.
      c.over(i, Rgb{accent.r * 0.35f, accent.g * 0.35f, accent.b * 0.35f}, coverage(d - 104 * s) * 0.9f);
      // Monogram: a bar and a stem with a notch.
      float bar = std::max(std::abs(dx) - 62 * s, std::abs(dy + 38 * s) - 11 * s);
      float stem = std::max(std::abs(dx) - 13 * s, std::abs(dy - 14 * s) - 56 * s);
      c.over(i, gold, coverage(std::min(bar, stem)));
      // Light streaks across the crest.
      float st1 = seg_dist(px, py, cx - 260 * s, cy + 120 * s, cx + 260 * s, cy - 120 * s) - 1.5f * s;
      float st2 = seg_dist(px, py, cx - 210 * s, cy + 150 * s, cx + 170 * s, cy - 40 * s) - 0.8f * s;
      c.over(i, light, coverage(st1) * 0.7f);
      c.over(i, light, coverage(st2) * 0.45f);
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_header_art OUT_DIR\n");
    return 2;
  }
  stbi_write_png_compression_level = 9;
  for (const Art& art : kArt) {
    Canvas c(art.width, art.height);
    draw(art, c);
    std::vector<unsigned char> px(size_t(c.w) * c.h * 4);
    for (size_t i = 0; i < c.r.size(); ++i) {
      px[i * 4 + 0] = (unsigned char)std::lround(std::clamp(c.r[i], 0.0f, 1.0f) * 255);
      px[i * 4 + 1] = (unsigned char)std::lround(std::clamp(c.g[i], 0.0f, 1.0f) * 255);
      px[i * 4 + 2] = (unsigned char)std::lround(std::clamp(c.b[i], 0.0f, 1.0f) * 255);
      px[i * 4 + 3] = (unsigned char)std::lround(std::clamp(c.a[i], 0.0f, 1.0f) * 255);
    }
    std::string path = std::string(argv[1]) + "/" + art.name + ".png";
    if (!stbi_write_png(path.c_str(), c.w, c.h, 4, px.data(), c.w * 4)) {
      std::fprintf(stderr, "make_header_art: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
