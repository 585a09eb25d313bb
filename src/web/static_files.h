#pragma once
// The dashboard's page over HTTP: "/" answers index.html and "/PATH" the
// built-in file PATH (web/assets.h), with its content type, an ETag of its
// bytes (a matching If-None-Match gets 304) and a Cache-Control that makes
// the browser check the page and its scripts on every load but keeps the
// vendored libraries for a day.

#include <string_view>

class HttpServer;
struct HttpResponse;
class HttpRequest;

namespace web {

// GET / and GET /* (every path no earlier route takes): routes added after
// this one are never reached, so it goes last.
void addStaticRoutes(HttpServer& server);

// The answer for `path` ("/" or "/js/main.js"), 404 text when there is no
// such file.
HttpResponse staticFile(const HttpRequest& request, std::string_view path);

}  // namespace web
