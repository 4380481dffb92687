#pragma once

#include <optional>
#include <string>

namespace xterm {

/// Becomes `user` for good: its groups (initgroups), its group and its id,
/// then checks that root cannot be had back. Gives why not otherwise, when
/// the process must not go on.
std::optional<std::string> DropPrivileges(const std::string& user);

}  // namespace xterm
