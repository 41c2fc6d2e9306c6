// Draws the tool's icon and writes it as a .ico file: one 48 x 48 image in
// 32-bit colour with alpha. The picture: a MIDI socket (a ring with five
// pins and the key notch) on a dark tile, with an arrow going into it, for
// firmware going into a device.
//
// Plain standard C++ and no platform calls, so that the same program serves a
// native build and a cross build (run there through the emulator).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

constexpr int kSize = 48;
constexpr int kSamples = 4;  // per axis, for smooth edges
constexpr double kPi = 3.14159265358979323846;

struct Colour {
  double r, g, b, a;
};

// Straight-alpha "over".
Colour Over(Colour top, Colour under) {
  const double a = top.a + under.a * (1 - top.a);
  if (a <= 0) return {0, 0, 0, 0};
  auto mix = [&](double t, double u) { return (t * top.a + u * under.a * (1 - top.a)) / a; };
  return {mix(top.r, under.r), mix(top.g, under.g), mix(top.b, under.b), a};
}

double Distance(double x0, double y0, double x1, double y1) { return std::hypot(x0 - x1, y0 - y1); }

// Inside a rounded square tile.
bool InTile(double x, double y) {
  const double inset = 1.5, radius = 9;
  const double lo = inset + radius, hi = kSize - inset - radius;
  const double cx = std::clamp(x, lo, hi), cy = std::clamp(y, lo, hi);
  return Distance(x, y, cx, cy) <= radius;
}

// Inside a triangle (a, b, c), any winding.
bool InTriangle(double x, double y, std::array<double, 6> t) {
  auto side = [&](double ax, double ay, double bx, double by) {
    return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
  };
  const double d0 = side(t[0], t[1], t[2], t[3]);
  const double d1 = side(t[2], t[3], t[4], t[5]);
  const double d2 = side(t[4], t[5], t[0], t[1]);
  const bool negative = d0 < 0 || d1 < 0 || d2 < 0;
  const bool positive = d0 > 0 || d1 > 0 || d2 > 0;
  return !(negative && positive);
}

// The colour of one sample point, in pixel coordinates with y downwards.
Colour Sample(double x, double y) {
  const Colour clear{0, 0, 0, 0};
  const Colour tile_top{0.09, 0.20, 0.33, 1};
  const Colour tile_bottom{0.04, 0.10, 0.18, 1};
  const Colour ring{0.92, 0.94, 0.96, 1};
  const Colour pin{0.92, 0.94, 0.96, 1};
  const Colour arrow{1.00, 0.62, 0.10, 1};

  Colour c = clear;
  if (InTile(x, y)) {
    const double t = y / kSize;
    c = {tile_top.r + (tile_bottom.r - tile_top.r) * t,
         tile_top.g + (tile_bottom.g - tile_top.g) * t,
         tile_top.b + (tile_bottom.b - tile_top.b) * t, 1};
  }

  // The socket: centre low on the tile, leaving room for the arrow above.
  const double cx = 24, cy = 28, outer = 15.5, inner = 12.5;
  const double d = Distance(x, y, cx, cy);
  const bool in_notch = std::abs(x - cx) <= 2.2 && y > cy + inner - 3.2 && y < cy + outer + 0.5;
  if (d <= outer && d >= inner && !in_notch) c = Over(ring, c);
  if (in_notch && y > cy + inner - 3.2 && y < cy + inner && std::abs(x - cx) <= 2.2)
    c = Over(ring, c);

  // Five pins on a half circle, 45 degrees apart, like a 180-degree DIN plug.
  for (int i = 0; i < 5; ++i) {
    const double angle = kPi + i * kPi / 4;  // left, upper-left, top, upper-right, right
    const double px = cx + 8.0 * std::cos(angle), py = cy + 8.0 * std::sin(angle) + 2.0;
    if (Distance(x, y, px, py) <= 1.9) c = Over(pin, c);
  }

  // The arrow, coming down into the socket's centre.
  const bool shaft = std::abs(x - cx) <= 2.6 && y >= 4 && y <= 22;
  const bool head = InTriangle(x, y, {cx - 8, 20, cx + 8, 20, cx, 31});
  if (shaft || head) c = Over(arrow, c);
  return c;
}

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: icon_generator OUTPUT.ico\n");
    return 2;
  }

  // Pixels, top row first, premultiplication not used (.ico alpha is straight).
  std::vector<std::array<std::uint8_t, 4>> pixels(kSize * kSize);  // B, G, R, A
  for (int py = 0; py < kSize; ++py) {
    for (int px = 0; px < kSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Colour s = Sample(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples);
          r += s.r * s.a;
          g += s.g * s.a;
          b += s.b * s.a;
          a += s.a;
        }
      }
      const double n = kSamples * kSamples;
      auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
      };
      const double alpha = a / n;
      const double unpremultiply = a > 0 ? 1 / a : 0;
      pixels[py * kSize + px] = {byte(b * unpremultiply), byte(g * unpremultiply),
                                 byte(r * unpremultiply), byte(alpha)};
    }
  }

  constexpr std::uint32_t kMaskRow = ((kSize + 31) / 32) * 4;
  constexpr std::uint32_t kImageBytes = 40 + kSize * kSize * 4 + kMaskRow * kSize;
  std::vector<std::uint8_t> out;
  // ICONDIR, one ICONDIRENTRY.
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  out.push_back(kSize);
  out.push_back(kSize);
  out.push_back(0);  // no palette
  out.push_back(0);
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, kImageBytes);
  Put32(out, 6 + 16);
  // BITMAPINFOHEADER; the height counts the colour rows and the mask rows.
  Put32(out, 40);
  Put32(out, kSize);
  Put32(out, kSize * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // BI_RGB
  Put32(out, kSize * kSize * 4 + kMaskRow * kSize);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  // Colour rows bottom-up, then the AND mask (1 = transparent), bottom-up.
  for (int py = kSize - 1; py >= 0; --py)
    for (int px = 0; px < kSize; ++px)
      out.insert(out.end(), pixels[py * kSize + px].begin(), pixels[py * kSize + px].end());
  for (int py = kSize - 1; py >= 0; --py) {
    std::vector<std::uint8_t> row(kMaskRow, 0);
    for (int px = 0; px < kSize; ++px)
      if (pixels[py * kSize + px][3] == 0)
        row[px / 8] |= static_cast<std::uint8_t>(0x80 >> (px % 8));
    out.insert(out.end(), row.begin(), row.end());
  }

  std::ofstream file(argv[1], std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return file.good() ? 0 : 1;
}
