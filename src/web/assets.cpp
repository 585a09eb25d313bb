// Looking up the dashboard's built-in files by path; the table itself is
// written at build time by cmake/embed_web_assets.cmake.

#include "web/assets.h"

#include <algorithm>

namespace web {

const Asset* findWebAsset(std::string_view path) {
    const std::span<const Asset> assets = webAssets();
    const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                     [](const Asset& asset, std::string_view p) { return asset.path < p; });
    if (it == assets.end() || it->path != path) return nullptr;
    return &*it;
}

}  // namespace web
