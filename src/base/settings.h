#pragma once
// Every setting of config.ini in one struct that mirrors the file section by
// section, read in one place. [Database] and [Application] must be there;
// the other sections are optional, their keys have the defaults shown.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/listen_address.h"

struct Settings {
    struct Database {
        // One host, or several separated by commas, each a name or an address,
        // always reached over TCP on `port`; tried in order on every connect
        // (hostList()).
        std::string host;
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

    // Where the gateways' datagrams are received ([Gateway] listen).
    struct Gateway {
        // A numeric IPv4 or IPv6 address of the host; empty for every address,
        // IPv4 and IPv6 (one dual-stack socket), as "::" is too.
        std::string address;
        std::uint16_t port = 1700;
    } gateway;

    struct Journal {
        std::string folder = "journal";  // relative to the config file's folder, or absolute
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

// The hosts of a [Database] host value, in the order given: the items
// between commas, blanks around them removed; a value without a comma is one
// host, as it is. Throws std::runtime_error naming the setting for a list
// with an empty item.
std::vector<std::string> hostList(const std::string& value);

// A [Gateway] listen value: "PORT", "ADDRESS", "ADDRESS:PORT", "[IPV6]" or
// "[IPV6]:PORT", where ADDRESS is a numeric IPv4 address and IPV6 a numeric
// IPv6 address; without a port, 1700. "0.0.0.0" is every IPv4 address, "::"
// every address. Throws std::runtime_error naming the setting, the value and
// what is wrong with it.
Settings::Gateway parseListen(const std::string& value);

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
// value ..."). A relative [Journal] folder is taken from `configFolder`, the
// folder of the file read (empty: the working directory).
Settings readSettings(const std::string& configFolder = {});
