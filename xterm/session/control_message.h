/*
 * Describes a classified message by kind, with sizes that default to zero.
 */
#pragma once
#include <cstdint>
#include <string_view>
namespace xterm {
struct ControlAction { enum class Kind { kInput, kResize, kNothing, kInterrupt } kind; std::int64_t cols = 0, rows = 0; };
ControlAction ClassifyMessage(std::string_view message);
}  // namespace xterm
