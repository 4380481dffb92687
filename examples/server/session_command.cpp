#include "examples/server/session_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace xterm {

std::variant<Command, std::string> SessionCommand(const Options& options, const char* path) {
  Command command;
  command.environment = options.environment;
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) return "--cwd " + options.cwd + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return "--cwd " + options.cwd + ": not a directory";
    if (::access(options.cwd.c_str(), X_OK) != 0) return "--cwd " + options.cwd + ": " + std::strerror(errno);
    command.directory = options.cwd;
  }
  if (options.program.empty()) return command;

  // The program starts in the sessions' directory, so a relative path is
  // taken from there; the path found is made absolute, so that nothing
  // depends on the directory it is started from.
  const std::string& name = options.program.front();
  const bool relative = name.find('/') != std::string::npos && !name.starts_with('/');
  const std::string found = FindProgram(relative && !options.cwd.empty() ? options.cwd + "/" + name : name, path);
  if (found.empty()) {
    return "program " + name + (name.find('/') == std::string::npos ? ": no executable file of that name on PATH"
                                                                    : ": not an executable file");
  }
  command.path = std::filesystem::absolute(found).lexically_normal().string();
  command.arguments = options.program;
  return command;
}

}  // namespace xterm
