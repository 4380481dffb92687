#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "xterm/protocol/session_token.h"
#include "xterm/pty/shell_process.h"

namespace xterm {

/// The close code of a connection that ends as asked: a program's end.
inline constexpr std::uint16_t kCloseNormal = 1000;
/// The close code a connection gets when another one takes its session.
inline constexpr std::uint16_t kCloseTakenOver = 4001;

/// What a client that asked for either binary mode is told first, before
/// anything else, in the frame kind of the server's own messages (a text
/// frame under output=binary): {"type":"modes","control":"binary"|"text",
/// "output":"binary"|"text"}. A server that knows neither mode never sends
/// it, so the client knows how to read every frame that follows.
std::string ModesMessage(bool binaryControl, bool binaryOutput);

/// The notice a client that asked gets first, before any output:
/// {"type":"terminal","readonly":BOOL,"options":OPTIONS}, where `options`
/// is the JSON object of the page's widget options, already well formed.
std::string TerminalNotice(bool readonly, std::string_view options);

/// What a client of a kept session is told first (after the terminal
/// notice): {"type":"session","token":"…","resumed":BOOL}, with the token's
/// text (TokenText).
std::string SessionMessage(const SessionToken& token, std::string_view instance, bool resumed);

/// The notice a client that asked for notices gets when the program given in
/// place of the shell has ended, in a binary message before the close:
/// {"type":"exit","status":N}, or {"type":"exit","signal":"SIGTERM"} when a
/// signal ended it.
std::string ExitNotice(const ProcessEnd& end);

}  // namespace xterm
