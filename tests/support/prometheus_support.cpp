// The private Prometheus server, promtool and exposition samples for the tests.
#include "prometheus_support.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "e2e_support.h"
#include "http_client.h"

namespace e2e {

namespace {

std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; its exit status, and its output in `output`.
int run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string urlEncoded(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string result = escaped != nullptr ? escaped : "";
    curl_free(escaped);
    return result;
}

}  // namespace

std::uint16_t freeListeningPort() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20000 + random() % static_cast<unsigned>(std::max(1, low - 20000)));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free TCP port below the ephemeral range");
}

PrivatePrometheus::PrivatePrometheus(const std::vector<std::string>& targets) {
    const char* script = std::getenv("QUELLMERE_PROMETHEUS_SCRIPT");
    if (script == nullptr || *script == '\0') {
        throw std::runtime_error("QUELLMERE_PROMETHEUS_SCRIPT is not set: it must name tools/prometheus-private.sh");
    }
    script_ = script;
    const char* base = std::getenv("QUELLMERE_PROMETHEUS_DIR");
    dir_ = std::filesystem::path(base != nullptr && *base != '\0' ? base : std::filesystem::temp_directory_path()) /
           uniqueName("prometheus");
    std::filesystem::create_directories(dir_);
    port_ = freeListeningPort();
    std::string command = "bash " + shellWord(script_) + " start " + shellWord(dir_.string()) + " " + std::to_string(port_);
    for (const std::string& target : targets) command += " " + shellWord(target);
    std::string output;
    if (run(command, output) != 0) {
        std::string ignored;
        run("bash " + shellWord(script_) + " stop " + shellWord(dir_.string()), ignored);
        throw std::runtime_error("the private Prometheus did not start: " + output);
    }
}

PrivatePrometheus::~PrivatePrometheus() {
    std::string ignored;
    run("bash " + shellWord(script_) + " stop " + shellWord(dir_.string()), ignored);
    std::error_code error;
    std::filesystem::remove_all(dir_, error);
}

nlohmann::json PrivatePrometheus::query(const std::string& expression) const {
    const testhttp::Reply reply = testhttp::get(
        "http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query?query=" + urlEncoded(expression));
    if (reply.status != 200) {
        throw std::runtime_error("Prometheus refused " + expression + ": " + std::to_string(reply.status) + " " +
                                 reply.error + " " + reply.body);
    }
    return nlohmann::json::parse(reply.body).at("data");
}

std::optional<double> PrivatePrometheus::value(const std::string& expression) const {
    const nlohmann::json data = query(expression);
    const nlohmann::json& result = data.at("result");
    if (data.at("resultType") == "scalar") return std::stod(result.at(1).get<std::string>());
    if (result.size() != 1) return std::nullopt;
    return std::stod(result.at(0).at("value").at(1).get<std::string>());
}

std::optional<double> PrivatePrometheus::waitForValue(const std::string& expression, double expected,
                                                      std::chrono::milliseconds timeout) const {
    return pollUntil([&] { return value(expression); },
                     [&](const std::optional<double>& v) { return v && *v == expected; }, timeout);
}

PromtoolResult promtoolCheckMetrics(const std::string& exposition) {
    char path[] = "/tmp/quellmere-exposition-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::ofstream(path, std::ios::binary) << exposition;
    PromtoolResult result;
    result.status = run(std::string("promtool check metrics < ") + path, result.output);
    std::remove(path);
    return result;
}

std::map<std::string, double> exposedSamples(const std::string& exposition) {
    std::map<std::string, double> samples;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

}  // namespace e2e
