# Writes OUTPUT: a C++ file that defines xterm::staticFiles from every file
# below ROOT/DIR, each named by its path relative to ROOT and sorted by it.
# Each file is also stored compressed with GZIP (-9 -n: no name or time in
# the header, so the build is reproducible) and BROTLI, into WORK, and a
# compressed copy goes in only where it is smaller than the file.
# The bytes go in with .incbin, so the generated file stays small.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${ROOT}" "${ROOT}/${DIR}/*")
list(SORT files)
# Compressed copies of files that are gone must not linger.
file(REMOVE_RECURSE "${WORK}")
set(asm "")
set(entries "")
set(decls "")
set(index 0)
# Appends one embedded blob for FILE of SIZE bytes and sets `blob` to its
# initializer.
macro(embed file size)
  string(APPEND asm "    \".balign 16\\n\"\n    \"xterm_static_${index}:\\n\"\n    \".incbin \\\"${file}\\\"\\n\"\n")
  string(APPEND decls "extern \"C\" const char xterm_static_${index}[];\n")
  set(blob "{xterm_static_${index}, ${size}}")
  math(EXPR index "${index} + 1")
endmacro()
foreach(path IN LISTS files)
  file(SIZE "${ROOT}/${path}" size)
  embed("${ROOT}/${path}" ${size})
  set(entry "{\"${path}\", ${blob}")
  get_filename_component(dir "${WORK}/${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  foreach(suffix IN ITEMS gz br)
    set(packed "${WORK}/${path}.${suffix}")
    if(suffix STREQUAL "gz")
      set(command "${GZIP}" -9 -n -c "${ROOT}/${path}")
    else()
      set(command "${BROTLI}" -q 11 -c "${ROOT}/${path}")
    endif()
    execute_process(COMMAND ${command} OUTPUT_FILE "${packed}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${command} failed: ${failed}")
    endif()
    file(SIZE "${packed}" packedSize)
    if(packedSize LESS size)
      embed("${packed}" ${packedSize})
      string(APPEND entry ", ${blob}")
    else()
      string(APPEND entry ", {}")
    endif()
  endforeach()
  string(APPEND entries "    ${entry}},\n")
endforeach()
list(LENGTH files count)
set(content "// Generated from the files under ${DIR}/; do not edit.
#include \"xterm/files/file_tree.h\"

asm(\"    .pushsection .rodata\\n\"
${asm}    \".popsection\\n\");

${decls}
namespace xterm {
namespace {
const StoredFile files[] = {
${entries}    {\"\", {}, {}, {}},
};
}  // namespace
const FileTree staticFiles{files, ${count}};
}  // namespace xterm
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
