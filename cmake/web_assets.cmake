# The dashboard's files (web/) built into the executable: quellmere_web_assets(TARGET WEB_DIR)
# makes the static library TARGET of src/web/assets.h, whose table holds every
# file under WEB_DIR with its path and content type. Left out: the npm files
# (package.json, package-lock.json, node_modules/) and hidden files.
#
# The file list is taken when CMake configures and checked again at every
# build (CONFIGURE_DEPENDS), so that an added or removed file is picked up; the
# table is written again whenever a listed file changes.

set(QUELLMERE_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_web_assets.cmake)

function(quellmere_web_assets target web_dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${web_dir}" "${web_dir}/*")
  list(FILTER files EXCLUDE REGEX "^node_modules/")
  list(FILTER files EXCLUDE REGEX "^package(-lock)?\\.json$")
  list(FILTER files EXCLUDE REGEX "(^|/)\\.")
  list(SORT files)
  if(NOT "index.html" IN_LIST files)
    message(FATAL_ERROR "${web_dir} has no index.html")
  endif()

  # The list as a file, rewritten only when it changes: the table depends on
  # it, so that removing a file also writes the table again.
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt)
  string(JOIN "\n" content ${files})
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n" @ONLY)

  set(table ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  list(TRANSFORM files PREPEND "${web_dir}/" OUTPUT_VARIABLE inputs)
  add_custom_command(
    OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${web_dir} -DLIST_FILE=${list_file} -DOUTPUT=${table}
            -P ${QUELLMERE_EMBED_SCRIPT}
    DEPENDS ${inputs} ${list_file} ${QUELLMERE_EMBED_SCRIPT}
    COMMENT "Building the dashboard's files (web/) into ${target}"
    VERBATIM)

  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/src/web/assets.cpp ${table})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
