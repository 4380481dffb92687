# Writes OUTPUT: a C++ file that defines xterm::staticFiles from every file
# below ROOT/DIR, each named by its path relative to ROOT and sorted by it.
# The bytes go in with .incbin, so the generated file stays small.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/${DIR}/*")
list(SORT files)
set(asm "")
set(entries "")
set(index 0)
foreach(path IN LISTS files)
  file(SIZE "${ROOT}/${path}" size)
  string(APPEND asm "    \".balign 16\\n\"\n    \"xterm_static_${index}:\\n\"\n    \".incbin \\\"${ROOT}/${path}\\\"\\n\"\n")
  string(APPEND entries "    {\"${path}\", {xterm_static_${index}, ${size}}},\n")
  string(APPEND decls "extern \"C\" const char xterm_static_${index}[];\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from the files under ${DIR}/; do not edit.
#include \"xterm/server/file_tree.h\"

asm(\"    .pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace xterm {
namespace {
const StoredFile files[] = {
${entries}    {\"\", {}},
};
}  // namespace
const FileTree staticFiles{files, ${index}};
}  // namespace xterm
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
