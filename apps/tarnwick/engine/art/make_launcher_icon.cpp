// Draws the launcher's icon at build time: a blue disc with a light ring and
// a "T" monogram, at the seven sizes the desktop asks for. Writes one .ico of
// 32-bit images with 40-byte headers and no masks (their alpha is the mask).
//   make-launcher-icon <out.ico>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kSizes[] = {16, 24, 32, 48, 64, 128, 256};

struct Rgba {
  float r, g, b, a;
};

// Coverage of the shapes at one point of the unit square (0..1 on both axes, y down).
Rgba shade(float x, float y) {
  const float dx = x - 0.5f, dy = y - 0.5f, d = std::sqrt(dx * dx + dy * dy);
  if (d > 0.47f) return {0, 0, 0, 0};
  const bool stem = std::fabs(dx) < 0.055f && y > 0.30f && y < 0.74f;
  const bool bar = std::fabs(dx) < 0.20f && y > 0.26f && y < 0.36f;
  if (stem || bar) return {0.96f, 0.97f, 1.0f, 1};
  if (d > 0.40f && d < 0.44f) return {0.48f, 0.66f, 1.0f, 1};  // the ring
  const float t = y;                                            // light from the top
  return {0.25f - 0.10f * t, 0.50f - 0.18f * t, 1.0f - 0.25f * t, 1};
}

void put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::vector<uint8_t> image(int size) {
  std::vector<uint8_t> out;
  put32(out, 40);
  put32(out, static_cast<uint32_t>(size));
  put32(out, static_cast<uint32_t>(size * 2));  // colour and mask halves, as icons count them
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);  // BI_RGB
  put32(out, static_cast<uint32_t>(size * size * 4));
  for (int i = 0; i < 4; ++i) put32(out, 0);
  constexpr int kSamples = 4;
  for (int row = size - 1; row >= 0; --row)  // bottom-up
    for (int col = 0; col < size; ++col) {
      float r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy)
        for (int sx = 0; sx < kSamples; ++sx) {
          const Rgba c = shade((col + (sx + 0.5f) / kSamples) / size, (row + (sy + 0.5f) / kSamples) / size);
          r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
        }
      const float n = kSamples * kSamples;
      const float alpha = a / n;
      auto channel = [&](float premultiplied) {
        const float v = alpha > 0 ? premultiplied / a : 0;
        return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0.0f), 1.0f) * 255));
      };
      out.push_back(channel(b));
      out.push_back(channel(g));
      out.push_back(channel(r));
      out.push_back(static_cast<uint8_t>(std::lround(alpha * 255)));
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-launcher-icon <out.ico>\n");
    return 2;
  }
  constexpr int kCount = static_cast<int>(std::size(kSizes));
  std::vector<std::vector<uint8_t>> images;
  for (int size : kSizes) images.push_back(image(size));
  std::vector<uint8_t> ico;
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, kCount);
  uint32_t offset = 6 + 16 * kCount;
  for (int i = 0; i < kCount; ++i) {
    ico.push_back(static_cast<uint8_t>(kSizes[i] == 256 ? 0 : kSizes[i]));
    ico.push_back(static_cast<uint8_t>(kSizes[i] == 256 ? 0 : kSizes[i]));
    ico.push_back(0);  // colour count
    ico.push_back(0);
    put16(ico, 0);  // planes
    put16(ico, 32);
    put32(ico, static_cast<uint32_t>(images[i].size()));
    put32(ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& im : images) ico.insert(ico.end(), im.begin(), im.end());
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(ico.data(), 1, ico.size(), f) != ico.size() || std::fclose(f) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
