#pragma once
// The dashboard's files (web/), built into the executable at compile time so
// that nothing needs installing beside it: each with its path, the content type
// to serve it with, and its bytes. The table does not depend on the HTTP
// server; a handler serves "/" as index.html and "/PATH" as the asset PATH.

#include <span>
#include <string_view>

namespace web {

struct Asset {
    std::string_view path;         // relative to web/, no leading '/': "vendor/leaflet/leaflet.css"
    std::string_view contentType;  // "text/css; charset=utf-8"
    std::string_view bytes;        // the file as it is in web/
};

// Every file under web/ but the npm ones, sorted by path (byte order), each
// path once. The bytes live as long as the program.
std::span<const Asset> webAssets();

// The asset of exactly that path, or nullptr.
const Asset* findWebAsset(std::string_view path);

}  // namespace web
