#pragma once
// Screen rectangles (exclusive Right/Bottom) and the ordered lists that queue them.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace fernhold {

struct TVNCRectItem {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  bool Empty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TVNCRectItem&) const = default;
};

inline TVNCRectItem Intersect(const TVNCRectItem& a, const TVNCRectItem& b) {
  TVNCRectItem r{std::max(a.Left, b.Left), std::max(a.Top, b.Top), std::min(a.Right, b.Right),
                 std::min(a.Bottom, b.Bottom)};
  if (r.Empty()) return {};
  return r;
}
// Bounding box; an empty operand does not count.
inline TVNCRectItem Union(const TVNCRectItem& a, const TVNCRectItem& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.Left, b.Left), std::min(a.Top, b.Top), std::max(a.Right, b.Right),
          std::max(a.Bottom, b.Bottom)};
}
inline bool Contains(const TVNCRectItem& outer, const TVNCRectItem& inner) {
  return outer.Left <= inner.Left && outer.Top <= inner.Top && outer.Right >= inner.Right &&
         outer.Bottom >= inner.Bottom;
}

// No capacity limit and no merging of its own; callers lock as their owners say.
class TVNCRectItems {
 public:
  TVNCRectItem& Add() { return items_.emplace_back(); }
  void Add(const TVNCRectItem& r) { items_.push_back(r); }
  void Clear() { items_.clear(); }
  int Count() const { return static_cast<int>(items_.size()); }
  TVNCRectItem& operator[](int i) { return items_[static_cast<size_t>(i)]; }
  const TVNCRectItem& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  void Swap(TVNCRectItems& other) { items_.swap(other.items_); }

 private:
  std::vector<TVNCRectItem> items_;
};

}  // namespace fernhold
