#pragma once

#include <algorithm>
#include <cstddef>

namespace xterm {

/// Keeps `map` below `limit` items before an insertion: drops the `stale`
/// ones, then the one of least `weight` (a value of the item's mapped value
/// that orders them).
template <class Map, class Stale, class Weight>
void MakeRoom(Map& map, std::size_t limit, Stale stale, Weight weight) {
  if (map.size() < limit) return;
  std::erase_if(map, [&](const auto& item) { return stale(item.second); });
  if (map.size() < limit) return;
  map.erase(std::min_element(map.begin(), map.end(),
                             [&](const auto& a, const auto& b) { return weight(a.second) < weight(b.second); }));
}

}  // namespace xterm
