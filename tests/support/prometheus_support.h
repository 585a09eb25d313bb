#pragma once
// The metrics side of the end-to-end tests: a private Prometheus server
// (tools/prometheus-private.sh, named by QUELLMERE_PROMETHEUS_SCRIPT) that
// scrapes the program every second and answers queries, promtool's check of
// an exposition, and the samples of an exposition read for comparison.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace e2e {

// Started in a folder of its own under QUELLMERE_PROMETHEUS_DIR (the test
// command stops whatever is left there however the run ends), or under the
// system's temporary folder; stopped and removed when the object ends.
// Throws std::runtime_error when the script is not named or the server does
// not come up with every target up.
class PrivatePrometheus {
public:
    explicit PrivatePrometheus(const std::vector<std::string>& targets);
    ~PrivatePrometheus();
    PrivatePrometheus(const PrivatePrometheus&) = delete;
    PrivatePrometheus& operator=(const PrivatePrometheus&) = delete;

    std::uint16_t port() const { return port_; }
    // The "data" of /api/v1/query; throws when Prometheus refuses the query.
    nlohmann::json query(const std::string& expression) const;
    // The value of a query whose result is one sample; nullopt for none.
    std::optional<double> value(const std::string& expression) const;
    // Polls value() until it equals `expected` or `timeout` passes; the last value.
    std::optional<double> waitForValue(const std::string& expression, double expected,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

private:
    std::string script_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
};

// A free TCP port on 127.0.0.1 below the kernel's ephemeral range.
std::uint16_t freeListeningPort();

// promtool check metrics on `exposition`: its exit status and output.
struct PromtoolResult {
    int status = -1;
    std::string output;
};
PromtoolResult promtoolCheckMetrics(const std::string& exposition);

// The samples of an exposition: "name{labels}" as written (or "name") to value.
std::map<std::string, double> exposedSamples(const std::string& exposition);

}  // namespace e2e
