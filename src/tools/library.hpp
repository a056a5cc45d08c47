// The library tools.
#pragma once

#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "geom.hpp"
#include "sexpr.hpp"
#include "tools/mod.hpp"
#include "util.hpp"

namespace tools::library {

// Appends the library tools ("register" is a keyword).
void register_(std::vector<Tool>& tools);

// Tool handlers.
util::Result<Out> search(ctx::Ctx& c, const util::Json& args);
util::Result<Out> get(ctx::Ctx& c, const util::Json& args);
util::Result<Out> list_remote(ctx::Ctx& c, const util::Json& args);
util::Result<Out> install(ctx::Ctx& c, const util::Json& args);
util::Result<Out> create(ctx::Ctx& c, const util::Json& args);

struct LibraryRef {
  std::string uuid;
  std::string path;  // relative to the workspace libraries root
};
// The one workspace library whose name (SQL LIKE), UUID or path is `text`.
util::Result<LibraryRef> library_uuid_and_path(ctx::Ctx& c, std::string_view text);
// The path of the one library `text` names, when it is local (writable).
util::Result<std::string> local_library(ctx::Ctx& c, std::string_view text);
// The library a creation tool writes to: the "library" argument, else "Agent
// Library", which is created when the workspace has none of that name.
util::Result<std::string> target_library(ctx::Ctx& c, const util::Json& args);

// Summaries of workspace elements as library_get shows them. They never fail:
// whatever the element lacks comes out as null, an empty list or a left-out key.
util::Json symbol_summary(const sexpr::S& element);
// Looks the device's component and package up; a failed lookup only loses names.
util::Json device_summary(ctx::Ctx& c, const sexpr::S& element);
util::Json package_summary(const sexpr::S& element);
// A symbol element by UUID, or nothing when it cannot be had.
using SymbolLookup = std::function<std::optional<sexpr::S>(const std::string& uuid)>;
// Without "devices": the caller adds them. The lookup is called once per gate.
util::Json component_summary(const sexpr::S& element, const SymbolLookup& symbol);

// The workspace database names of library elements by UUID, in one query.
// UUIDs the database does not know are absent from the map.
util::Result<std::map<std::string, std::string>> names(ctx::Ctx& c, std::string_view type,
                                                       const std::vector<std::string>& uuids);

// The smallest axis-parallel box around some points, in millimetres.
using Box = geom::Box;

// Any range whose elements have x and y (points, vertices) in millimetres.
template <class R>
concept PointRange = std::ranges::input_range<R> && requires(std::ranges::range_reference_t<R> p) {
  { p.x } -> std::convertible_to<double>;
  { p.y } -> std::convertible_to<double>;
};

// One pass that keeps only the running corners, so the board tools can call it
// in loops over thousands of items. A coordinate that is not a number never
// wins a comparison (fmin/fmax take the other value), so one broken vertex
// cannot poison the box; a coordinate stays NaN only when no point has a number
// there. A source that owns its points (a vector handed over as an rvalue)
// releases them when the call returns. Nothing for no points.
template <PointRange R>
std::optional<Box> bbox(R&& points) {
  auto it = std::ranges::begin(points);
  const auto end = std::ranges::end(points);
  if (it == end) return std::nullopt;
  Box b;
  {
    const auto& p = *it;
    b.min = b.max = util::Point{static_cast<double>(p.x), static_cast<double>(p.y)};
  }
  for (++it; it != end; ++it) {
    const auto& p = *it;
    const double x = p.x, y = p.y;
    b.min.x = std::fmin(b.min.x, x);
    b.min.y = std::fmin(b.min.y, y);
    b.max.x = std::fmax(b.max.x, x);
    b.max.y = std::fmax(b.max.y, y);
  }
  return b;
}

// The vertex positions of a footprint's courtyard polygons, top and bottom
// (any layer whose name ends in "courtyard"), in file order. Arc bulges,
// circles and other layers do not count. A hand-written input range rather
// than a view pipeline: clang 14 (the fuzz build) cannot instantiate
// std::views over the recursive S node with libstdc++ 12.
class CourtyardPoints {
 public:
  explicit CourtyardPoints(const sexpr::S& footprint) : items_(&footprint.children()) {}

  class iterator {
   public:
    using value_type = util::Point;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    const util::Point& operator*() const { return point_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    void operator++(int) { advance(); }
    bool operator==(std::default_sentinel_t) const { return items_ == nullptr; }

   private:
    friend class CourtyardPoints;
    explicit iterator(const std::vector<sexpr::S>* items) : items_(items) { advance(); }

    static bool courtyard(const sexpr::S& n) {
      if (!n.named("polygon")) return false;
      auto layer = n.val("layer");
      return layer && layer->ends_with("courtyard");
    }

    void advance() {
      for (; item_ < items_->size(); ++item_, child_ = 0) {
        const sexpr::S& polygon = (*items_)[item_];
        if (!courtyard(polygon)) continue;
        const auto& children = polygon.children();
        while (child_ < children.size()) {
          const sexpr::S& n = children[child_++];
          if (!n.named("vertex")) continue;
          if (auto p = n.point("position")) {
            point_ = *p;
            return;
          }
        }
      }
      items_ = nullptr;
    }

    const std::vector<sexpr::S>* items_ = nullptr;
    std::size_t item_ = 0;
    std::size_t child_ = 0;
    util::Point point_{};
  };

  iterator begin() const { return iterator(items_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const std::vector<sexpr::S>* items_;
};

inline CourtyardPoints courtyard_points(const sexpr::S& footprint) { return CourtyardPoints(footprint); }

// ---- matching by UUID or name ----------------------------------------------

// Whether an application list item is the one `key` names: its "uuid" equal
// byte for byte, or its "name" equal ignoring case. Callers take the first
// match in list order, so an earlier name match wins over a later UUID.
bool uuid_or_name(const util::Json& item, std::string_view key);

}  // namespace tools::library
