// Serving the dashboard's built-in files: content type, ETag, Cache-Control.
#include "web/static_files.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "web/assets.h"
#include "web/http_server.h"

namespace web {
namespace {

// FNV-1a of the bytes: an ETag changes when the file does, which is all a
// browser's cache needs (no secrecy involved).
std::string etagOf(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

// The ETags, computed once (the bytes never change while the program runs).
const std::map<std::string_view, std::string>& etags() {
    static const std::map<std::string_view, std::string> table = [] {
        std::map<std::string_view, std::string> t;
        for (const Asset& asset : webAssets()) t.emplace(asset.path, etagOf(asset.bytes));
        return t;
    }();
    return table;
}

// Whether an If-None-Match value ("*", one tag or a list, weak or strong)
// names `etag`.
bool matches(std::string_view ifNoneMatch, std::string_view etag) {
    if (ifNoneMatch.find('*') != std::string_view::npos) return true;
    return ifNoneMatch.find(etag) != std::string_view::npos;
}

}  // namespace

HttpResponse staticFile(const HttpRequest& request, std::string_view path) {
    if (path == "/") path = "/index.html";
    const Asset* asset = path.starts_with('/') ? findWebAsset(path.substr(1)) : nullptr;
    if (asset == nullptr) return HttpResponse::text(404, "Not Found\n");
    const std::string& etag = etags().at(asset->path);
    HttpResponse response;
    // The page and its own scripts change with every release under the same
    // names: the browser asks again each time (a 304 when unchanged). The
    // vendored libraries change only with their pinned versions.
    const bool vendored = asset->path.starts_with("vendor/");
    response.headers.emplace_back("Cache-Control", vendored ? "public, max-age=86400" : "no-cache");
    response.headers.emplace_back("ETag", etag);
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    const std::optional<std::string> ifNoneMatch = request.header("If-None-Match");
    if (ifNoneMatch && matches(*ifNoneMatch, etag)) {
        response.status = 304;
        response.contentType = std::string(asset->contentType);
        return response;
    }
    response.contentType = std::string(asset->contentType);
    response.body = std::string(asset->bytes);
    return response;
}

void addStaticRoutes(HttpServer& server) {
    server.route("GET", "/*", [](const HttpRequest& request) { return staticFile(request, request.path()); });
}

}  // namespace web
