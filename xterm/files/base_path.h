#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xterm/files/file_tree.h"

namespace xterm {

/// Why `text` cannot be the path prefix the page is served under, or nothing
/// when it can: an absolute path without "." or ".." segments, empty
/// segments ("//"), '?', '#', '\', spaces or control characters. One "/" at
/// its end is allowed.
std::optional<std::string> BasePathFault(std::string_view text);

/// A prefix that BasePathFault accepts, as the server uses it: without its
/// trailing "/", so "" for "/" (no prefix at all).
std::string_view TrimBasePath(std::string_view text);

/// An HTML document whose absolute paths (the values of its src and href
/// attributes that start with one "/") are moved under `prefix`, which is
/// escaped for a URL and for HTML on the way in.
std::string MoveUnderBasePath(std::string_view html, std::string_view prefix);

/// A file tree served under a path prefix: the tree's list, with each HTML
/// document rewritten once by MoveUnderBasePath. A rewritten document keeps
/// none of its stored compressed copies, which hold the original, so it
/// always goes out uncompressed. Neither copied nor moved: its files view
/// its own strings.
class PrefixedTree {
 public:
  PrefixedTree(FileTree tree, std::string_view prefix);
  PrefixedTree(const PrefixedTree&) = delete;
  PrefixedTree& operator=(const PrefixedTree&) = delete;

  /// The tree, sorted as the original.
  FileTree Files() const { return files_; }

 private:
  std::vector<std::string> documents_;
  std::vector<StoredFile> files_;
};

}  // namespace xterm
