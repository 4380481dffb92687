# Fails when a source or header below ROOT/xterm names a header of ours in
# any way but "xterm/<folder>/<file>.h": an include that climbs ("../",
# "xterm/pty/../") or is relative to its own file would pass by the include
# roots that hold each folder to the folders it may use. Touches STAMP when
# all is well.
file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/xterm/*.h" "${ROOT}/xterm/*.cpp")
set(wrong "")
foreach(source IN LISTS sources)
  file(STRINGS "${ROOT}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(include IN LISTS includes)
    if(NOT include MATCHES "\"xterm/[a-z0-9_]+/[a-z0-9_]+\\.h\"" OR include MATCHES "\\.\\.")
      string(APPEND wrong "\n  ${source}: ${include}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "name each header as \"xterm/<folder>/<file>.h\":${wrong}")
endif()
file(TOUCH "${STAMP}")
