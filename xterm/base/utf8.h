#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace xterm {

/// What a run of bytes starts with, by the table of well-formed UTF-8.
struct Utf8Sequence {
  enum class Kind {
    kCharacter,  ///< a whole well-formed character
    kCutOff,     ///< the start of one, cut off by the end of the bytes
    kIllFormed,  ///< a maximal ill-formed subpart
  };
  Kind kind;
  std::size_t size;
};

/// How many bytes at the start of `bytes` are ASCII; most of a terminal's
/// output is, and this looks at eight bytes at a time.
std::size_t AsciiPrefixSize(std::string_view bytes);

/// Classifies the sequence at the start of `bytes`, which must not be empty.
Utf8Sequence NextUtf8Sequence(std::string_view bytes);

/// True when `bytes` is well-formed UTF-8.
bool IsValidUtf8(std::span<const std::uint8_t> bytes);

}  // namespace xterm
