#pragma once
// One webhook call: an HTTP POST of a JSON body to a URL, with libcurl.

#include <atomic>
#include <chrono>
#include <string>

namespace alert {

struct PostResult {
    long status = 0;    // the HTTP status; 0 when no answer came
    std::string error;  // why, when no answer came
    bool ok() const { return status >= 200 && status < 300; }
};

// POSTs `body` as application/json to `url` (http or https only, no
// redirect followed), with `header` ("Name: value") when not empty. Waits
// at most `timeout`; gives up early once `cancel` is set.
PostResult postJson(const std::string& url, const std::string& header, const std::string& body,
                    std::chrono::seconds timeout, const std::atomic<bool>& cancel);

}  // namespace alert
