/*
 * Lends a 1024-byte area for each read and returns a view of the bytes read there.
 */
#pragma once
#include <array>
#include <span>
#include <string_view>
namespace xterm {
class Utf8Output {
 public:
  std::span<char> ReadBuffer() { return {buf_.data() + 3, 1024}; }
  std::string_view Complete(std::size_t n) { return {buf_.data() + 3, n}; }
 private:
  std::array<char, 1027> buf_;
};
}  // namespace xterm
