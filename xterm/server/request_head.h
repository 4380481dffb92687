#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "xterm/http/http_types.h"

namespace xterm {

/// Looks through one request head as it arrives for a line that begins
/// with a space or a tab: an obsolete folded field, which the parser would
/// quietly join to the field before.
class FoldFinder {
 public:
  /// Whether the head at the start of `bytes` (whole or not yet) folds a
  /// line. Looks only at what earlier calls have not, and at nothing after
  /// the head's end, which is not the head's.
  bool Folds(std::string_view bytes);
  /// The parser took the first `used` of the bytes.
  void Consumed(std::size_t used) { checked_ -= std::min(checked_, used); }

 private:
  std::size_t checked_ = 0;  ///< bytes at the start looked at already
  bool ended_ = false;       ///< the head's end was seen
};

/// What a head that parsed must still be refused with, where two readers
/// could take it for different requests: 400 for a second Host, which could
/// name one server to a proxy and another here, and 501 for any transfer
/// coding but chunked alone, by which the body's end could not be told, so
/// that its bytes would be read as the next request. Nothing for the rest.
std::optional<http::status> RefusedHead(const Request& request);

}  // namespace xterm
