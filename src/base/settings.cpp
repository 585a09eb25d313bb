// config.ini read into Settings, section by section.
#include "base/settings.h"

#include <stdexcept>

#include "base/configfile_handler.h"
#include "base/log.h"

namespace {

// The value of an optional key, or `fallback` when the key is not there.
std::string textOr(const std::string& section, const std::string& key, std::string fallback) {
    return ConfigFileHandler::hasParam(section, key) ? ConfigFileHandler::getParam(section, key) : fallback;
}

}  // namespace

Settings readSettings() {
    Settings s;
    s.database.host = ConfigFileHandler::getParam("Database", "host");
    s.database.port = static_cast<unsigned int>(ConfigFileHandler::getPortParam("Database", "port"));
    s.database.user = ConfigFileHandler::getParam("Database", "user");
    s.database.password = ConfigFileHandler::getParam("Database", "password");
    s.database.dbname = ConfigFileHandler::getParam("Database", "dbname");
    s.application.loglevel = ConfigFileHandler::getIntParam("Application", "loglevel");
    initializeLogger(s.application.loglevel);

    s.journal.folder = textOr("Journal", "folder", s.journal.folder);
    if (ConfigFileHandler::hasParam("Journal", "max_size_mib")) {
        s.journal.maxSizeMiB = ConfigFileHandler::getIntParam("Journal", "max_size_mib");
        if (s.journal.maxSizeMiB < 1) throw std::runtime_error("max_size_mib must be at least 1");
    }

    if (ConfigFileHandler::hasParam("Relay", "host") || ConfigFileHandler::hasParam("Relay", "port")) {
        Settings::Relay relay;
        relay.host = ConfigFileHandler::getParam("Relay", "host");  // an Error line when missing
        if (relay.host.empty()) throw std::runtime_error("Missing or empty value for key: host");
        relay.port = ConfigFileHandler::getPortParam("Relay", "port");
        s.relay = relay;
    }

    if (ConfigFileHandler::hasParam("HTTP", "listen") || ConfigFileHandler::hasParam("HTTP", "health_db_down_seconds")) {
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
        s.http = http;
    }
    return s;
}
