// config.ini read into Settings, section by section.
#include "base/settings.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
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

// The keys of [Alerts]; any of them makes the section present.
constexpr const char* kAlertKeys[] = {
    "webhook",         "webhook_header",        "gateway_quiet_seconds", "gateway_back_seconds",
    "devices",         "device_silent_seconds", "device_silent_factor",  "device_silent_margin_seconds",
    "database_down_seconds", "journal_percent", "uplinks_dropped",       "crc_ratio",
    "new_operator",    "check_seconds",         "keep_days",
};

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

    // Last, so that a section added before it stays apart.
    bool alertSection = false;
    for (const char* key : kAlertKeys) alertSection = alertSection || ConfigFileHandler::hasParam("Alerts", key);
    if (alertSection) {
        try {
            s.alerts = parseAlerts([](const std::string& key) -> std::optional<std::string> {
                if (!ConfigFileHandler::hasParam("Alerts", key)) return std::nullopt;
                return ConfigFileHandler::getParam("Alerts", key);
            });
        } catch (const std::runtime_error& e) {
            logMessage(LogLevel::Error, e.what());
            throw;
        }
    }
    s.mqtt = readMqttSettings();
    return s;
}

Settings::Alerts parseAlerts(const std::function<std::optional<std::string>(const std::string& key)>& key) {
    Settings::Alerts a;
    const auto fail = [](const std::string& name, const std::string& value, const std::string& why) {
        return std::runtime_error("[Alerts] " + name + " '" + value + "': " + why);
    };
    const auto list = [](const std::string& value) {
        std::vector<std::string> items;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = trimmed(rest.substr(0, comma));
            if (!item.empty()) items.emplace_back(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return items;
    };
    const auto whole = [&](const char* name, int& out, int min, int max) {
        const std::optional<std::string> value = key(name);
        if (!value) return;
        const std::string_view text = trimmed(*value);
        long long number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || number < min || number > max) {
            throw fail(name, *value, "must be a whole number from " + std::to_string(min) + " to " +
                                         std::to_string(max));
        }
        out = static_cast<int>(number);
    };
    const auto real = [&](const char* name, double& out, double min, double max, bool minIncluded) {
        const std::optional<std::string> value = key(name);
        if (!value) return;
        const std::string_view text = trimmed(*value);
        double number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
            (minIncluded ? number < min : number <= min) || number > max) {
            char range[64];
            std::snprintf(range, sizeof range, "%s %g to %g", minIncluded ? "from" : "above", min, max);
            throw fail(name, *value, std::string("must be a number ") + range + ", as in 0.5");
        }
        out = number;
    };
    const auto yesNo = [&](const char* name, bool& out) {
        if (const std::optional<std::string> value = key(name)) out = parseSwitch("Alerts", name, *value);
    };

    if (const std::optional<std::string> value = key("webhook")) {
        a.webhooks = list(*value);
        for (const std::string& url : a.webhooks) {
            if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
                throw fail("webhook", url, "a webhook is an http:// or https:// URL");
            }
            if (url.find_first_of(" \t\r\n") != std::string::npos) throw fail("webhook", url, "a URL has no blanks");
        }
    }
    if (const std::optional<std::string> value = key("webhook_header")) {
        const std::string_view line = trimmed(*value);
        const std::size_t colon = line.find(':');
        if (!line.empty() && (colon == 0 || colon == std::string_view::npos ||
                              line.find_first_of("\r\n") != std::string_view::npos ||
                              trimmed(line.substr(0, colon)).find_first_of(" \t") != std::string_view::npos)) {
            throw fail("webhook_header", *value, "give one header line, as in Authorization: Bearer TOKEN");
        }
        a.webhookHeader = std::string(line);
    }
    whole("gateway_quiet_seconds", a.gatewayQuietSeconds, 1, 30 * 86400);
    whole("gateway_back_seconds", a.gatewayBackSeconds, 0, 30 * 86400);
    if (const std::optional<std::string> value = key("devices")) {
        a.devices = list(*value);
        for (std::string& device : a.devices) {
            bool hex = device.size() <= 8;
            for (char& c : device) {
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
                hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
            }
            if (!hex) throw fail("devices", device, "a DevAddr is 8 hex digits, or a prefix of fewer, as in 26011A2B or 2601");
        }
    }
    whole("device_silent_seconds", a.deviceSilentSeconds, 0, 365 * 86400);
    real("device_silent_factor", a.deviceSilentFactor, 1.0, 100.0, true);
    whole("device_silent_margin_seconds", a.deviceSilentMarginSeconds, 0, 30 * 86400);
    whole("database_down_seconds", a.databaseDownSeconds, 1, 86400);
    whole("journal_percent", a.journalPercent, 1, 100);
    yesNo("uplinks_dropped", a.uplinksDropped);
    if (const std::optional<std::string> value = key("crc_ratio"); value && trimmed(*value) != "0") {
        real("crc_ratio", a.crcRatio, 0.0, 1.0, false);
    }
    yesNo("new_operator", a.newOperator);
    whole("check_seconds", a.checkSeconds, 1, 3600);
    whole("keep_days", a.keepDays, 1, 36500);
    return a;
}

std::optional<Settings::Mqtt> readMqttSettings(const std::string& section) {
    bool present = false;
    for (const char* key : {"host", "port", "topic_prefix", "qos", "user", "password", "client_id", "tls",
                            "tls_ca_file", "queue_messages"}) {
        present = present || ConfigFileHandler::hasParam(section, key);
    }
    if (!present) return std::nullopt;
    const auto fail = [&section](const std::string& what) {
        logMessage(LogLevel::Error, "[" + section + "] " + what);
        return std::runtime_error("Invalid [" + section + "] " + what);
    };
    Settings::Mqtt mqtt;
    mqtt.host = std::string(trimmed(textOr(section, "host", "")));
    if (mqtt.host.empty()) throw fail("host is required: the broker's name or address");
    if (ConfigFileHandler::hasParam(section, "port")) {
        const std::string text = ConfigFileHandler::getParam(section, "port");
        const std::optional<std::uint16_t> port = portNumber(trimmed(text));
        if (!port) throw fail("port '" + text + "': must be a whole number from 1 to 65535");
        mqtt.port = *port;
    }
    mqtt.topicPrefix = std::string(trimmed(textOr(section, "topic_prefix", "")));
    if (mqtt.topicPrefix.find_first_of(std::string("+#\0", 3)) != std::string::npos ||
        (!mqtt.topicPrefix.empty() && (mqtt.topicPrefix.front() == '/' || mqtt.topicPrefix.back() == '/'))) {
        throw fail("topic_prefix '" + mqtt.topicPrefix +
                   "': no '+' or '#', and no '/' at either end (e.g. site1 or lora/site1)");
    }
    if (ConfigFileHandler::hasParam(section, "qos")) {
        const std::string text(trimmed(ConfigFileHandler::getParam(section, "qos")));
        if (text != "0" && text != "1" && text != "2") throw fail("qos '" + text + "': must be 0, 1 or 2");
        mqtt.qos = text[0] - '0';
    }
    mqtt.user = textOr(section, "user", "");
    mqtt.password = textOr(section, "password", "");
    if (mqtt.user.empty() && !mqtt.password.empty()) throw fail("password is set without a user");
    mqtt.clientId = std::string(trimmed(textOr(section, "client_id", "")));
    if (mqtt.clientId.size() > 65535) throw fail("client_id is longer than 65535 bytes");
    if (ConfigFileHandler::hasParam(section, "tls")) {
        mqtt.tls = parseSwitch(section, "tls", ConfigFileHandler::getParam(section, "tls"));
    }
    mqtt.tlsCaFile = std::string(trimmed(textOr(section, "tls_ca_file", "")));
    if (!mqtt.tlsCaFile.empty() && !mqtt.tls) throw fail("tls_ca_file is set but tls is not yes");
    if (ConfigFileHandler::hasParam(section, "queue_messages")) {
        const std::string text(trimmed(ConfigFileHandler::getParam(section, "queue_messages")));
        std::size_t count = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || count < 1 ||
            count > 10000000) {
            throw fail("queue_messages '" + text + "': must be a whole number from 1 to 10000000");
        }
        mqtt.queueMessages = count;
    }
    return mqtt;
}
