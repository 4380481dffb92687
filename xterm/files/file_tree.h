#pragma once

#include <span>
#include <string_view>

namespace xterm {

/// One read-only file of an in-memory tree, named by its path from the
/// tree's root (for the compiled-in tree, "static/index.html" and so on).
struct StoredFile {
  std::string_view path;
  std::string_view data;
  std::string_view gzip = {};    ///< data in gzip encoding; empty when not stored
  std::string_view brotli = {};  ///< data in brotli encoding; empty when not stored
};

/// An in-memory file tree: its files, sorted by path. Directories are implied
/// by the paths.
using FileTree = std::span<const StoredFile>;

/// The web tree compiled into the executable; every path starts with "static/".
extern const FileTree staticFiles;

}  // namespace xterm
