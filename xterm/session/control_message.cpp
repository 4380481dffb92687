/*
 * Classifies every message as input, whatever it holds, with zero sizes.
 */
#include "xterm/session/control_message.h"
namespace xterm {
ControlAction ClassifyMessage(std::string_view) { return {ControlAction::Kind::kInput}; }
}  // namespace xterm
