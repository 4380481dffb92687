#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace xterm {

/// Turns a session's terminal reads into text messages that are valid UTF-8,
/// which browsers insist on.
///
/// A read can end inside a character: that incomplete character (at most 3
/// bytes) is held back and sent in front of the next read. Bytes that can
/// never be UTF-8 (stray continuation bytes, overlong forms, surrogates,
/// values past U+10FFFF, a held start that the next read does not continue)
/// become U+FFFD, one for each maximal ill-formed subpart. Valid text is sent
/// straight from the read buffer; only text with replacements is copied, into
/// a buffer made the first time one is needed.
///
/// Reads are small until Widen: a busy terminal is then read in large
/// gulps, and Narrow gives the large buffers back once it is quiet, so an
/// idle session keeps only the small one.
class Utf8Output {
 public:
  /// The most one read takes while narrow.
  static constexpr std::size_t kReadSize = 1024;
  /// The most the reads between two Complete calls take while wide.
  static constexpr std::size_t kWideReadSize = 32 * 1024;

  /// Where the next read goes. Several reads may fill it one after another
  /// before Complete takes them all.
  std::span<char> ReadBuffer() {
    if (wide_) return {wide_.get() + kMaxHeld, kWideReadSize};
    return std::span(buffer_).subspan(kMaxHeld);
  }

  /// Takes the n bytes just read into ReadBuffer and gives the text to send,
  /// or an empty view when all of it is held back. The view stays good until
  /// the next read, Widen or Narrow.
  std::string_view Complete(std::size_t n);

  /// Lets ReadBuffer take kWideReadSize bytes from now on.
  void Widen();
  /// Back to reads of kReadSize, freeing the large buffers.
  void Narrow();

 private:
  /// The longest start of a character that can be waiting for its end.
  static constexpr std::size_t kMaxHeld = 3;

  /// Room for the held bytes right in front of the read, so that valid text
  /// is one run.
  std::array<char, kMaxHeld + kReadSize> buffer_{};
  /// The incomplete character at the end of the last read.
  std::array<char, kMaxHeld> held_{};
  std::size_t heldSize_ = 0;
  /// Text with replacements; each input byte takes at most 3 bytes there.
  std::unique_ptr<char[]> repaired_;
  /// The held bytes and the reads while wide; null while narrow.
  std::unique_ptr<char[]> wide_;
};

}  // namespace xterm
