# Writes the C++ table of the dashboard's files (src/web/assets.h): run as
#   cmake -DWEB_DIR=web -DLIST_FILE=files.txt -DOUTPUT=table.cpp -P embed_web_assets.cmake
# where LIST_FILE names one file a line, relative to WEB_DIR and sorted. The
# content type comes from the file's extension; a file of another kind stops
# the build, so that nothing is served under a guessed type.
cmake_minimum_required(VERSION 3.25)

foreach(var WEB_DIR LIST_FILE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_web_assets.cmake: -D${var}=... is missing")
  endif()
endforeach()

function(content_type path out)
  string(REGEX MATCH "[^/]*$" name "${path}")
  string(REGEX MATCH "\\.[^.]*$" ext "${name}")
  string(TOLOWER "${ext}" ext)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".json")
    set(type "application/json")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".ico")
    set(type "image/x-icon")
  elseif(ext STREQUAL ".md")
    set(type "text/markdown; charset=utf-8")
  elseif(ext STREQUAL ".txt" OR name MATCHES "^(LICENSE|COPYING|NOTICE)(-[A-Za-z0-9.-]+)?$")
    set(type "text/plain; charset=utf-8")
  else()
    message(FATAL_ERROR "web/${path}: no content type known for this kind of file; "
                        "add one to ${CMAKE_CURRENT_LIST_FILE} and to tests/web/test_web_assets.cpp")
  endif()
  set(${out} "${type}" PARENT_SCOPE)
endfunction()

file(STRINGS "${LIST_FILE}" files)
set(arrays "")
set(rows "")
set(index 0)
foreach(path IN LISTS files)
  # Paths become C++ string literals and URL paths as they are.
  if(NOT path MATCHES "^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)*$")
    message(FATAL_ERROR "web/${path}: use only letters, digits, '.', '_', '-' and '/' in the names under web/")
  endif()
  content_type("${path}" type)
  file(READ "${WEB_DIR}/${path}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # 16 bytes a line, each written 0xNN; the trailing 0 keeps an empty file's
  # array legal and is not part of the bytes.
  string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "// ${path}\nconst unsigned char kFile${index}[] = {\n${bytes}0};\n\n")
  string(APPEND rows "        {\"${path}\", \"${type}\", bytes(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// The dashboard's files, written by cmake/embed_web_assets.cmake from web/; do not edit.

#include <cstddef>
#include <span>
#include <string_view>

#include \"web/assets.h\"

namespace web {
namespace {

std::string_view bytes(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

${arrays}}  // namespace

std::span<const Asset> webAssets() {
    static const Asset assets[] = {
${rows}    };
    return assets;
}

}  // namespace web
")
