#pragma once
// Every setting of config.ini in one struct that mirrors the file section by
// section, read in one place. [Database] and [Application] must be there;
// the other sections are optional, their keys have the defaults shown.

#include <chrono>
#include <optional>
#include <string>

#include "base/listen_address.h"

struct Settings {
    struct Database {
        std::string host;  // a name or an address, always reached over TCP
        unsigned int port = 0;
        std::string user;
        std::string password;
        std::string dbname;  // must exist; Quellmere creates its tables, never the database
        // Whether devicelog keeps each device's latest FRMPayload (its hex);
        // without, the column holds an empty text.
        bool storePayload = true;
    } database;

    struct Application {
        int loglevel = 2;  // 0 Silent to 3 Verbose
    } application;

    struct Journal {
        std::string folder = "journal";  // relative to the working directory, or absolute
        int maxSizeMiB = 1024;           // at least 1
    } journal;

    struct History {
        bool enabled = true;  // the gateway table, device days and traffic aggregates
        int hourlyDays = 30;  // days the hourly aggregates are kept
        int dailyDays = 730;  // days the daily aggregates are kept
        int deviceDays = 30;  // days the uplinks per device and day are kept
    } history;

    // Relay mode: every datagram is passed on to this network server. None
    // without the section: Quellmere answers the gateways itself.
    struct Relay {
        std::string host;  // a name, an IPv4 address, or an IPv6 address (brackets allowed)
        int port = 0;
    };
    std::optional<Relay> relay;

    // The HTTP server of /metrics, /health and the dashboard. None without the section:
    // Quellmere serves no HTTP and keeps no metrics.
    struct Http {
        ListenAddress listen;  // key "listen", required in the section
        // /health answers 503 once the database has been unreachable this
        // long (key "health_db_down_seconds", at least 1).
        std::chrono::seconds databaseDownLimit{60};
        // Basic authentication of every request when `user` is set (key
        // "user"): the password's SHA-256 as 64 hex digits (key
        // "password_sha256", required with a user).
        std::string user;
        std::string passwordSha256;
        // The map tiles' URL template the dashboard's gateway map uses (key
        // "tile_url", e.g. https://tile.openstreetmap.org/{z}/{x}/{y}.png);
        // none by default, so that the page asks no third party.
        std::string tileUrl;
    };
    std::optional<Http> http;
};

// A yes/no setting: yes, true, on, 1 or no, false, off, 0 (any case).
// Throws std::runtime_error, after an Error line, for anything else.
bool parseSwitch(const std::string& section, const std::string& key, const std::string& value);

// Reads the settings from the loaded configuration (ConfigFileHandler), in
// the order of the file's sections, and applies the log level as soon as it
// is read, so that the messages about the later keys are filtered by it.
// Throws std::runtime_error, after the Error line of the lookup that failed,
// for a required key that is missing, a number that is malformed or out of
// its range, a log level outside 0 to 3 ("Error initializing logger: "), and
// an [HTTP] listen value that is no address and port ("Invalid [HTTP] listen
// value ...").
Settings readSettings();
