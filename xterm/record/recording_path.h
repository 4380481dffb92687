#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "xterm/base/session_id.h"

namespace xterm {

/// `user` as the name of one directory inside the recordings' directory,
/// whatever the name holds: letters, digits and "_-.@+" stay, every other
/// byte becomes %XX, and so does a leading '.', so that no name is "." or
/// "..", hidden, or holds a '/'. A name whose escaped form would be long
/// keeps its first part and ends in '~' and a hash of the whole name, which
/// no short name ends in. An empty name, which no login gives, is "%".
std::string UserDirectoryName(std::string_view user);

/// `time` in UTC as in 20270103T021500Z.
std::string UtcStamp(std::chrono::system_clock::time_point time);

/// DATE-SESSION.cast: the session's start in UTC and its id.
std::string RecordingFileName(std::chrono::system_clock::time_point start, const SessionId& id);

}  // namespace xterm
