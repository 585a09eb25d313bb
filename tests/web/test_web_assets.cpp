// The dashboard's files built into the executable: every file under web/ is
// in the table with its own bytes and the content type its kind needs, and
// nothing else is.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "web/assets.h"

namespace {

namespace fs = std::filesystem;

const fs::path kWebDir = QUELLMERE_WEB_DIR;

// What a browser needs to hear for each kind of file; a module script served
// as anything but JavaScript is refused, a stylesheet likewise.
const std::map<std::string, std::string> kContentTypes = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".md", "text/markdown; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
};

std::string expectedContentType(const fs::path& relative) {
    const std::string name = relative.filename().string();
    if (name.starts_with("LICENSE") && !relative.has_extension()) return "text/plain; charset=utf-8";
    const auto it = kContentTypes.find(relative.extension().string());
    return it == kContentTypes.end() ? std::string("(no type known for " + relative.string() + ")") : it->second;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files that belong to the page: not npm's, not hidden ones.
std::map<std::string, fs::path> pageFiles() {
    std::map<std::string, fs::path> files;
    for (auto it = fs::recursive_directory_iterator(kWebDir); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path relative = fs::relative(it->path(), kWebDir);
        const std::string name = it->path().filename().string();
        const bool npm = it.depth() == 0 &&
                         (name == "node_modules" || name == "package.json" || name == "package-lock.json");
        if (npm || name.starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files.emplace(relative.generic_string(), it->path());
    }
    return files;
}

TEST(WebAssets, EveryFileOfThePageIsBuiltInWithItsBytesAndContentType) {
    const std::map<std::string, fs::path> files = pageFiles();
    ASSERT_TRUE(files.contains("index.html"));
    ASSERT_TRUE(files.contains("vendor/chart.js/chart.umd.min.js"));
    ASSERT_TRUE(files.contains("vendor/leaflet/leaflet.js"));

    std::set<std::string> inTable;
    for (const web::Asset& asset : web::webAssets()) inTable.emplace(asset.path);
    for (const auto& [path, file] : files) {
        SCOPED_TRACE(path);
        const web::Asset* asset = web::findWebAsset(path);
        ASSERT_NE(asset, nullptr) << "web/" << path << " is not built in";
        EXPECT_EQ(asset->contentType, expectedContentType(path));
        const std::string bytes = readFile(file);
        EXPECT_EQ(asset->bytes.size(), bytes.size());
        EXPECT_TRUE(asset->bytes == bytes) << "web/" << path << " differs from its built-in copy";
        inTable.erase(path);
    }
    EXPECT_TRUE(inTable.empty()) << "built in but not under web/: " << *inTable.begin();
}

TEST(WebAssets, TableIsSortedWithEachPathOnceAndLookupTakesExactPathsOnly) {
    const std::span<const web::Asset> assets = web::webAssets();
    EXPECT_TRUE(std::adjacent_find(assets.begin(), assets.end(), [](const web::Asset& a, const web::Asset& b) {
                    return a.path >= b.path;
                }) == assets.end());
    for (const web::Asset& asset : assets) EXPECT_EQ(web::findWebAsset(asset.path), &asset);

    for (const std::string_view path : {"", "/", "/index.html", "index.htm", "index.html/", "vendor", "vendor/",
                                        "./index.html", "../web/index.html", "package.json", "package-lock.json",
                                        "node_modules/leaflet/package.json", ".gitignore", "zzz"}) {
        EXPECT_EQ(web::findWebAsset(path), nullptr) << '"' << path << '"';
    }
}

}  // namespace
