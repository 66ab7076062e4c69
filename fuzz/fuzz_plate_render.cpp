// The plate renderer: a bed, render options and parts (triangle lists and
// indexed meshes, placed and shifted) read from the input, with numbers that
// a damaged template or STL file can carry: NaN, infinities, ±1e300, corners
// that coincide, faces with no area. A canvas the options or the bed do not
// allow must end in tessaloom::core::Error; any other must draw, the same
// picture twice, at the size asked for.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "core/base/error.h"
#include "core/geometry/plate_render.h"

using namespace tessaloom::core;

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // Mostly numbers of the scale of a bed (eighths of a millimetre within
  // ±4096 mm), often one of the awkward ones, now and then any double at all.
  double number() {
    static const double SPECIAL[] = {std::numeric_limits<double>::quiet_NaN(),
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     1e300,
                                     -1e300,
                                     0.0,
                                     -0.0,
                                     std::numeric_limits<double>::denorm_min(),
                                     std::numeric_limits<double>::max(),
                                     std::numeric_limits<double>::lowest(),
                                     1e-300,
                                     256.0,
                                     MAX_BED_SIDE,
                                     std::nextafter(MAX_BED_SIDE, 1e9),
                                     MIN_BED_SIDE,
                                     3.0e38};  // near the largest float
    const std::uint8_t b = byte();
    if (b < std::size(SPECIAL)) return SPECIAL[b];
    if (b < 200) {
      const int low = byte();
      const int high = byte();
      return static_cast<std::int16_t>(low | (high << 8)) / 8.0;
    }
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  Point2 point() {
    const double x = number();
    return {x, number()};
  }
  Vertex vertex() {
    const double x = number(), y = number();
    return {x, y, number()};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// One part's data, kept alive for the PlacedMesh that points at it.
struct PartData {
  TriangleList triangles;
  std::vector<Vertex> vertices;
  std::vector<std::array<std::uint32_t, 3>> faces;
};

bool same(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.rgba == b.rgba;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  RenderOptions options;
  // Small pictures keep each run quick (a full-size one takes a quarter of a
  // second here, drawn three times); 0 and negative sizes are refused.
  options.size = static_cast<int>(in.byte() % 100) - 2;
  options.supersample = static_cast<int>(in.byte() % 5) - 1;
  options.view = in.byte() & 1 ? PlateView::SLANT : PlateView::TOP_DOWN;

  PlateBed bed;
  for (int n = in.byte() % 8; n > 0; --n) bed.printable_area.push_back(in.point());
  for (int areas = in.byte() % 4; areas > 0; --areas) {
    auto& area = bed.excluded_areas.emplace_back();
    for (int n = in.byte() % 6; n > 0; --n) area.push_back(in.point());
  }

  std::vector<PartData> data_of(in.byte() % 5);
  std::vector<PlacedMesh> parts;
  for (PartData& d : data_of) {
    PlacedMesh part;
    const std::uint8_t kind = in.byte();
    const int count = in.byte() % 24;
    if (kind & 1) {
      for (int i = 0; i < count; ++i) d.triangles.push_back({in.vertex(), in.vertex(), in.vertex()});
      part.mesh = &d.triangles;
    } else {
      for (int i = 0; i < count; ++i) d.vertices.push_back(in.vertex());
      for (int i = in.byte() % 32; i > 0 && !d.vertices.empty(); --i) {
        const auto n = static_cast<std::uint32_t>(d.vertices.size());
        d.faces.push_back({in.byte() % n, in.byte() % n, in.byte() % n});
      }
      part.vertices = &d.vertices;
      part.faces = &d.faces;
    }
    part.placement.x = in.number();
    part.placement.y = in.number();
    // Quarter turns, other angles, whole turns and more, either way.
    part.placement.angle = (kind >> 1) * 15 - 960;
    part.shift = in.vertex();
    part.color = {in.byte(), in.byte(), in.byte()};
    parts.push_back(part);
  }

  bool refused = options.size <= 0 || options.supersample <= 0;
  if (!bed.printable_area.empty() && !printable_area_problem(bed.printable_area).empty()) refused = true;
  for (const auto& area : bed.excluded_areas)
    if (!excluded_area_problem(area).empty()) refused = true;

  Image first;
  try {
    first = render_plate(parts, bed, options);
  } catch (const Error&) {
    if (!refused) std::abort();  // a bed the checks allow is always drawn
    return 0;
  }
  if (refused) std::abort();  // a damaged bed or size must never be drawn
  if (first.width != options.size || first.height != options.size ||
      first.rgba.size() != static_cast<std::size_t>(options.size) * options.size * 4)
    std::abort();
  if (!std::isfinite(top_down_mm_per_pixel(bed, options.size))) std::abort();

  // Drawn again on a canvas that drew them once and was cleared: the same
  // picture. Then each part in place (draw_tile and merge, the path of a part
  // too large to be drawn alone), which may differ by the rounding of put()
  // but not in size.
  PlateCanvas canvas(bed, options);
  for (const PlacedMesh& part : parts) canvas.draw(part);
  canvas.clear();
  for (const PlacedMesh& part : parts) canvas.draw(part);
  if (!same(canvas.picture(), first)) std::abort();
  canvas.clear();
  for (const PlacedMesh& part : parts) canvas.merge(canvas.draw_tile(part), part.color);
  const Image in_place = canvas.picture();
  if (in_place.width != first.width || in_place.rgba.size() != first.rgba.size()) std::abort();

  // PNG coding of what was drawn, and the small copy.
  if (!same(decode_png(encode_png(first)), first)) std::abort();
  const Image small = downscale(first, 1 + in.byte() % 16);
  if (small.rgba.size() != static_cast<std::size_t>(small.width) * small.height * 4) std::abort();
  return 0;
}
