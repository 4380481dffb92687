/*
 * Turns a row of cells into a compact byte string and back. The encoder is stateful: it writes a
 * pen when it differs from the last one, and the decoder replays those changes, both starting from
 * the default pen. Each line therefore needs its own encoder, with cells given left to right.
 */
#include "xterm/screen/screen_line.h"

#include <array>
#include <cstddef>

namespace xterm {
namespace {

constexpr char kCombining = static_cast<char>(0xFD);
constexpr char kWide = static_cast<char>(0xFE);
constexpr char kPen = static_cast<char>(0xFF);
constexpr char kErased = 0;
constexpr std::size_t kPenSize = 10;

// The second byte holds underline in its low two bits and the font above them: curly (3) with font
// 2 gives 3 | 2 << 2 = 11, which Unpack splits into 11 & 3 = 3 and 11 >> 2 = 2.
std::array<char, kPenSize> Pack(const CellPen& pen) {
  const auto byte = [](auto value) { return static_cast<char>(value); };
  return {byte(pen.bold | pen.italic << 1 | pen.blink << 2 | pen.reverse << 3 | pen.strike << 4),
          byte(pen.underline | pen.font << 2),
          byte(pen.foreground.kind),
          byte(pen.foreground.red),
          byte(pen.foreground.green),
          byte(pen.foreground.blue),
          byte(pen.background.kind),
          byte(pen.background.red),
          byte(pen.background.green),
          byte(pen.background.blue)};
}

CellPen Unpack(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  CellPen pen;
  pen.bold = at(0) & 1;
  pen.italic = at(0) & 2;
  pen.blink = at(0) & 4;
  pen.reverse = at(0) & 8;
  pen.strike = at(0) & 16;
  pen.underline = at(1) & 3;
  pen.font = at(1) >> 2;
  pen.foreground = {static_cast<CellColor::Kind>(at(2)), at(3), at(4), at(5)};
  pen.background = {static_cast<CellColor::Kind>(at(6)), at(7), at(8), at(9)};
  return pen;
}

// Reads the UTF-8 character at `i` (which LineEncoder wrote, so well-formed).
char32_t ReadUtf8(std::string_view bytes, std::size_t& i) {
  const auto lead = static_cast<std::uint8_t>(bytes[i++]);
  if (lead < 0x80) return lead;
  const int extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // The mask keeps the lead byte's payload: for E2 94 80, extra is 2 and the mask 0x0F, leaving 2;
  // the next two bytes make it 0x94, then 0x2500.
  char32_t c = lead & (0x3F >> extra);
  for (int k = 0; k < extra && i < bytes.size(); ++k) c = c << 6 | (static_cast<std::uint8_t>(bytes[i++]) & 0x3F);
  return c;
}

}  // namespace

void AppendUtf8(std::string& out, char32_t c) {
  // Done before the length is chosen, so no lead byte exceeds 0xF4 and none can be taken for a
  // tag.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void LineEncoder::Cell(const char32_t* chars, int count, int width, const CellPen& pen) {
  if (!(pen == pen_)) {
    pen_ = pen;
    const auto packed = Pack(pen);
    out_ += kPen;
    out_.append(packed.data(), packed.size());
  }
  // The width is not stored here: an erased cell decodes as one column.
  if (count == 0) {
    out_ += kErased;
    return;
  }
  if (width == 2) out_ += kWide;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out_ += kCombining;
    AppendUtf8(out_, chars[i]);
  }
}

ScreenLine DecodeLine(std::string_view packed) {
  ScreenLine line;
  CellPen pen;
  bool wide = false;
  std::size_t i = 0;
  while (i < packed.size()) {
    const char byte = packed[i];
    if (byte == kPen) {
      // Pen bytes can equal a tag, so all ten are taken by count, not scanned.
      pen = Unpack(packed.substr(i + 1, kPenSize));
      i += 1 + kPenSize;
    } else if (byte == kWide) {
      wide = true;
      ++i;
    } else if (byte == kErased) {
      line.push_back({{}, 1, pen});
      ++i;
    } else {
      ScreenCell cell{{ReadUtf8(packed, i)}, wide ? 2 : 1, pen};
      while (i < packed.size() && packed[i] == kCombining) cell.chars += ReadUtf8(packed, ++i);
      line.push_back(std::move(cell));
      // The covered column is implied by the wide tag; adding it keeps indexes equal to columns.
      if (wide) line.push_back({{}, 0, pen});
      wide = false;
    }
  }
  return line;
}

// Erased cells with a coloured pen stop the trimming, since they are visible.
void TrimLine(ScreenLine& line) {
  while (!line.empty() && line.back().IsBlank()) line.pop_back();
}

}  // namespace xterm
