#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xterm {

/// The Base64 alphabet, each digit at the place of its value.
inline constexpr std::string_view kBase64Digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/// Decodes strict Base64, so that one payload has exactly one encoding:
/// whole groups of four, '=' only as the last one or two characters, and no
/// bits left over. Nothing when `text` is not such.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace xterm
