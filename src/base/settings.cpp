// config.ini read into Settings, section by section.
#include "base/settings.h"

#include <stdexcept>
#include <utility>

#include "base/configfile_handler.h"
#include "base/log.h"

namespace {

// The value of an optional key, or `fallback` when the key is not there.
std::string textOr(const std::string& section, const std::string& key, std::string fallback) {
    return ConfigFileHandler::hasParam(section, key) ? ConfigFileHandler::getParam(section, key) : fallback;
}

}  // namespace

bool parseSwitch(const std::string& section, const std::string& key, const std::string& value) {
    std::string lower;
    for (const char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "yes" || lower == "true" || lower == "on" || lower == "1") return true;
    if (lower == "no" || lower == "false" || lower == "off" || lower == "0") return false;
    logMessage(LogLevel::Error, "Invalid yes/no value for key: [" + section + "] " + key + " with value: " + value);
    throw std::runtime_error("Invalid yes/no value for key: " + key);
}

Settings readSettings() {
    Settings s;
    s.database.host = ConfigFileHandler::getParam("Database", "host");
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

    s.journal.folder = textOr("Journal", "folder", s.journal.folder);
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
