#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace xterm {

/// Plain text, below, is printable characters, tabs, CR and LF, and the
/// pen sequences among them: SGR (`CSI Ps ; ... m`) and EL (`CSI Ps K`),
/// which change how text looks and what a line holds, but no mode and not
/// where the cursor is. Any other sequence or control is not.

/// How much of `output` a terminal can skip because later output pushes all
/// of it out of the screen and the scrollback: the longest prefix that is
/// plain text and is followed, still within plain text, by at least
/// `lineFeeds` CR LF pairs. It ends right after a CR LF, so what follows
/// starts a line at the first column. Whatever the terminal held before is
/// pushed out by those line feeds too, so it is as if the prefix never came
/// but for the pen it leaves (PenSequences), provided the terminal is
/// between sequences, scrolls the whole screen, and `lineFeeds` is at least
/// twice the rows plus the scrollback's lines.
std::size_t OverwrittenPrefix(std::string_view output, std::size_t lineFeeds);

/// The SGR sequences of `skipped` (plain text) that leave a terminal's pen
/// as all of it does: those from the last that resets the whole pen.
std::string PenSequences(std::string_view skipped);

/// Where the lines of plain text at the end of `output` start: right after
/// the first CR LF that follows its last byte that is not plain text (0 when
/// there is none, the size when no such line follows). What comes before
/// holds sequences and must be drawn; what comes after is where
/// OverwrittenPrefix may find lines to skip.
std::size_t PlainTailStart(std::string_view output);

}  // namespace xterm
