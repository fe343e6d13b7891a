# Turns the system's extension-to-MIME table (/etc/mime.types, Debian package media-types) into a
# C++ include file at build time, so that no table is typed by hand.
#
# Included from a CMakeLists.txt:
#   ovra_generate_mime_table(<target>)
# adds "mime_table.inc" (generated in the build tree) to the target's sources and its folder to the
# target's private include path. The file holds one `{"ext", "type"},` initialiser per extension,
# in the order of /etc/mime.types, extensions in lower case; the consumer keeps the first type of
# an extension.
#
# Script mode (what the build runs):
#   cmake -DIN=/etc/mime.types -DOUT=<file> -P GenerateMimeTable.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT EXISTS "${IN}")
    message(FATAL_ERROR "${IN} is missing: install the Debian package media-types")
  endif()
  file(STRINGS "${IN}" lines)
  set(body "// Generated from ${IN} by cmake/GenerateMimeTable.cmake; do not edit.\n")
  set(count 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields type)
    # Only plain tokens reach the generated source: no quotes, backslashes or blanks.
    if(NOT type MATCHES "^[A-Za-z0-9][A-Za-z0-9!#$&^_.+-]*/[A-Za-z0-9!#$&^_.+-]+$")
      continue()
    endif()
    foreach(ext IN LISTS fields)
      if(NOT ext MATCHES "^[A-Za-z0-9._+~%!#$&^=@-]+$")
        continue()
      endif()
      string(TOLOWER "${ext}" ext)
      string(APPEND body "{\"${ext}\", \"${type}\"},\n")
      math(EXPR count "${count} + 1")
    endforeach()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${IN} lists no extensions")
  endif()
  # Written only when changed, so a rebuild does not recompile the consumer needlessly.
  file(WRITE "${OUT}.tmp" "${body}")
  file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUT}.tmp")
  return()
endif()

function(ovra_generate_mime_table target)
  set(in "/etc/mime.types")
  if(NOT EXISTS "${in}")
    message(FATAL_ERROR "${in} is missing: install the Debian package media-types")
  endif()
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
  set(out "${out_dir}/mime_table.inc")
  file(MAKE_DIRECTORY "${out_dir}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${in}" "-DOUT=${out}" -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${in}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "Generating the MIME table from ${in}"
    VERBATIM)
  set_source_files_properties("${out}" PROPERTIES HEADER_FILE_ONLY ON GENERATED ON)
  target_sources(${target} PRIVATE "${out}")
  target_include_directories(${target} PRIVATE "${out_dir}")
endfunction()
