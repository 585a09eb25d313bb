// config.ini read into Settings, section by section.
#include "base/settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/configfile_handler.h"
#include "base/log.h"

namespace {

// The value of an optional key, or `fallback` when the key is not there.
std::string textOr(const std::string& section, const std::string& key, std::string fallback) {
    return ConfigFileHandler::hasParam(section, key) ? ConfigFileHandler::getParam(section, key) : fallback;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// A port of 1 to 65535 written as a decimal number, or nullopt.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    unsigned int port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

bool isAddress(int family, const std::string& text) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(family, text.c_str(), buffer) == 1;
}

}  // namespace

std::vector<std::string> hostList(const std::string& value) {
    // One host is taken as it is, as a single host always was.
    if (value.find(',') == std::string::npos) return {value};
    std::vector<std::string> hosts;
    std::string_view rest = value;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trimmed(rest.substr(0, comma));
        if (item.empty()) {
            throw std::runtime_error("[Database] host '" + value +
                                     "': an empty item in the list; separate the hosts by single commas");
        }
        hosts.emplace_back(item);
        if (comma == std::string_view::npos) return hosts;
        rest.remove_prefix(comma + 1);
    }
}

Settings::Gateway parseListen(const std::string& value) {
    const auto fail = [&value](const std::string& why) {
        return std::runtime_error("[Gateway] listen '" + value + "': " + why);
    };
    const std::string forms =
        "; give PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT, as in 1700, 192.168.1.20:1700 or [::1]:1700";
    const std::string_view text = value;
    if (text.empty()) throw fail("empty" + forms);
    std::string_view address;
    std::optional<std::string_view> port;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) throw fail("no ']' after the IPv6 address" + forms);
        address = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') throw fail("only ':' and a port may follow the ']'" + forms);
            port = rest.substr(1);
        }
        if (!isAddress(AF_INET6, std::string(address))) {
            throw fail("'" + std::string(address) + "' is not a numeric IPv6 address");
        }
    } else if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        port = text;  // a port alone: every address
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
            throw fail("an IPv6 address goes in brackets, as in [::1]:1700" + forms);
        }
        address = text.substr(0, colon);
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
        if (address.empty()) throw fail("no address before the ':'" + forms);
        if (!isAddress(AF_INET, std::string(address))) {
            throw fail("'" + std::string(address) + "' is not a numeric IPv4 address (names are not looked up)" +
                       forms);
        }
    }
    Settings::Gateway listen;
    if (port) {
        const std::optional<std::uint16_t> number = portNumber(*port);
        if (!number) throw fail("the port must be a whole number from 1 to 65535");
        listen.port = *number;
    }
    // "::" is every address, IPv4 and IPv6: the dual-stack socket of the default.
    if (address != "::") listen.address = std::string(address);
    return listen;
}

bool parseSwitch(const std::string& section, const std::string& key, const std::string& value) {
    std::string lower;
    for (const char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "yes" || lower == "true" || lower == "on" || lower == "1") return true;
    if (lower == "no" || lower == "false" || lower == "off" || lower == "0") return false;
    logMessage(LogLevel::Error, "Invalid yes/no value for key: [" + section + "] " + key + " with value: " + value);
    throw std::runtime_error("Invalid yes/no value for key: " + key);
}

Settings readSettings(const std::string& configFolder) {
    Settings s;
    s.database.host = ConfigFileHandler::getParam("Database", "host");
    hostList(s.database.host);  // throws for an empty item of a list
    s.database.port = static_cast<unsigned int>(ConfigFileHandler::getPortParam("Database", "port"));
    s.database.user = ConfigFileHandler::getParam("Database", "user");
    s.database.password = ConfigFileHandler::getParam("Database", "password");
    s.database.dbname = ConfigFileHandler::getParam("Database", "dbname");
    s.application.loglevel = ConfigFileHandler::getIntParam("Application", "loglevel");
    initializeLogger(s.application.loglevel);
    if (ConfigFileHandler::hasParam("Database", "store_payload")) {
        s.database.storePayload =
            parseSwitch("Database", "store_payload", ConfigFileHandler::getParam("Database", "store_payload"));
    }

    if (ConfigFileHandler::hasParam("Gateway", "listen")) {
        s.gateway = parseListen(ConfigFileHandler::getParam("Gateway", "listen"));
    }

    s.journal.folder = textOr("Journal", "folder", s.journal.folder);
    if (!configFolder.empty() && !s.journal.folder.empty() && s.journal.folder.front() != '/') {
        s.journal.folder = configFolder + "/" + s.journal.folder;
    }
    if (ConfigFileHandler::hasParam("Journal", "max_size_mib")) {
        s.journal.maxSizeMiB = ConfigFileHandler::getIntParam("Journal", "max_size_mib");
        if (s.journal.maxSizeMiB < 1) throw std::runtime_error("max_size_mib must be at least 1");
    }

    if (ConfigFileHandler::hasParam("History", "enabled")) {
        s.history.enabled = parseSwitch("History", "enabled", ConfigFileHandler::getParam("History", "enabled"));
    }
    for (const auto& [key, days] : {std::pair<const char*, int*>{"hourly_days", &s.history.hourlyDays},
                                    {"daily_days", &s.history.dailyDays},
                                    {"device_days", &s.history.deviceDays}}) {
        if (!ConfigFileHandler::hasParam("History", key)) continue;
        *days = ConfigFileHandler::getIntParam("History", key);
        if (*days < 1) throw std::runtime_error(std::string(key) + " must be at least 1");
    }

    if (ConfigFileHandler::hasParam("Relay", "host") || ConfigFileHandler::hasParam("Relay", "port")) {
        Settings::Relay relay;
        relay.host = ConfigFileHandler::getParam("Relay", "host");  // an Error line when missing
        if (relay.host.empty()) throw std::runtime_error("Missing or empty value for key: host");
        relay.port = ConfigFileHandler::getPortParam("Relay", "port");
        s.relay = relay;
    }

    bool httpSection = false;
    for (const char* key : {"listen", "health_db_down_seconds", "user", "password_sha256", "tile_url"}) {
        httpSection = httpSection || ConfigFileHandler::hasParam("HTTP", key);
    }
    if (httpSection) {
        Settings::Http http;
        const std::string listen = ConfigFileHandler::getParam("HTTP", "listen");  // an Error line when missing
        if (listen.empty()) throw std::runtime_error("Missing or empty value for key: listen");
        try {
            http.listen = parseListenAddress(listen);
        } catch (const std::invalid_argument& e) {
            throw std::runtime_error(std::string("Invalid [HTTP] listen value ") + e.what());
        }
        if (ConfigFileHandler::hasParam("HTTP", "health_db_down_seconds")) {
            const int seconds = ConfigFileHandler::getIntParam("HTTP", "health_db_down_seconds");
            if (seconds < 1) throw std::runtime_error("health_db_down_seconds must be at least 1");
            http.databaseDownLimit = std::chrono::seconds(seconds);
        }
        http.user = textOr("HTTP", "user", "");
        http.passwordSha256 = textOr("HTTP", "password_sha256", "");
        if (!http.user.empty() || !http.passwordSha256.empty()) {
            bool hex = http.passwordSha256.size() == 64;
            for (char& c : http.passwordSha256) {
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
            }
            if (http.user.empty() || !hex) {
                logMessage(LogLevel::Error, "[HTTP] user and password_sha256 (64 hex digits) go together");
                throw std::runtime_error("Invalid [HTTP] user or password_sha256");
            }
        }
        http.tileUrl = textOr("HTTP", "tile_url", "");
        s.http = http;
    }
    return s;
}
