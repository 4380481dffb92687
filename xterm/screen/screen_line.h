#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xterm {

/// A cell's foreground or background colour.
struct CellColor {
  enum class Kind : std::uint8_t { kDefault, kIndexed, kRgb };
  Kind kind = Kind::kDefault;
  std::uint8_t red = 0;  ///< the palette index for kIndexed
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  bool operator==(const CellColor&) const = default;
};

/// The attributes of a cell, or of the text written next (SGR).
struct CellPen {
  bool bold = false;
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  std::uint8_t underline = 0;  ///< 0 none, 1 single, 2 double, 3 curly
  std::uint8_t font = 0;       ///< alternative font 0-9 (SGR 10-19)
  CellColor foreground;
  CellColor background;

  bool operator==(const CellPen&) const = default;
};

/// One column of a line.
struct ScreenCell {
  std::u32string chars;  ///< a character and its combining marks; empty when erased
  int width = 1;         ///< 2 for a wide character, 0 for the column to its right
  CellPen pen;

  bool operator==(const ScreenCell&) const = default;
  /// Erased with the default pen: what the end of a line is padded with.
  bool IsBlank() const { return chars.empty() && width == 1 && pen == CellPen{}; }
};

/// A line's cells, without the blank ones at its end.
using ScreenLine = std::vector<ScreenCell>;

/// A line packed into a string of about a byte per column of plain text:
/// each cell as its characters in UTF-8 (combining ones after a 0xFD, a
/// wide one after a 0xFE, an erased cell as 0x00), and the pen wherever it
/// changes, as 0xFF and ten bytes. Bytes 0xFD-0xFF never occur in UTF-8.
class LineEncoder {
 public:
  explicit LineEncoder(std::string& out) : out_(out) {}
  /// Appends a cell of `width` columns (1 or 2) with `count` characters.
  void Cell(const char32_t* chars, int count, int width, const CellPen& pen);

 private:
  std::string& out_;
  CellPen pen_;
};

/// The cells of a line packed by LineEncoder.
ScreenLine DecodeLine(std::string_view packed);

/// Drops the blank cells at the end of `line`.
void TrimLine(ScreenLine& line);

/// Appends `c` in UTF-8; what UTF-8 cannot carry becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t c);

}  // namespace xterm
