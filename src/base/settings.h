#pragma once
// Every setting of config.ini in one struct that mirrors the file section by
// section, read in one place. [Database] and [Application] must be there;
// the other sections are optional, their keys have the defaults shown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // Alert rules, events and their webhooks (README, "Alerts"). None
    // without the section: no rule is evaluated.
    struct Alerts {
        std::vector<std::string> webhooks;  // key "webhook": URLs, comma-separated; none: events are only stored
        std::string webhookHeader;          // one extra header line, "Name: value"
        int gatewayQuietSeconds = 600;
        int gatewayBackSeconds = 120;
        // Watched devices: DevAddrs of 8 hex digits or shorter prefixes, in
        // lower case.
        std::vector<std::string> devices;
        int deviceSilentSeconds = 0;  // a fixed limit; 0: none
        double deviceSilentFactor = 2.0;
        int deviceSilentMarginSeconds = 1800;
        int databaseDownSeconds = 60;
        int journalPercent = 80;  // 1 to 100
        bool uplinksDropped = true;
        double crcRatio = 0.0;  // 0: off; otherwise above 0 and at most 1
        bool newOperator = false;
        int checkSeconds = 10;
        int keepDays = 90;
    };
    std::optional<Alerts> alerts;
    // The MQTT feed: uplinks, gateway statistics and states published to a
    // broker. None without the section: no feed, nothing published.
    struct Mqtt {
        std::string host;            // key "host", required in the section
        std::uint16_t port = 1883;   // key "port"
        // Every topic begins with "PREFIX/" when set (key "topic_prefix"),
        // with "gateway/" and "quellmere/" when empty. No '+', '#' or NUL,
        // and no '/' at either end.
        std::string topicPrefix;
        int qos = 0;                 // key "qos": 0, 1 or 2
        std::string user;            // key "user"; none when empty
        std::string password;        // key "password"
        // Key "client_id"; empty: "quellmere-" and the journal's instance
        // name, set where the journal is opened.
        std::string clientId;
        bool tls = false;            // key "tls": yes uses the system's CAs
        std::string tlsCaFile;       // key "tls_ca_file": one more CA file (PEM)
        // Messages waiting for the broker, at most (key "queue_messages",
        // at least 1); the oldest is dropped for a new one.
        std::size_t queueMessages = 10000;
    };
    std::optional<Mqtt> mqtt;
};

// The [Alerts] section from `key`, which gives a key's value or nullopt when
// the key is not there. Throws std::runtime_error naming the key, the value
// and what is wrong.
Settings::Alerts parseAlerts(const std::function<std::optional<std::string>(const std::string& key)>& key);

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

// The [MQTT] section (or the section named `section`, which tests use to
// keep their cases apart), or nullopt when none of its keys is there. Throws
// std::runtime_error, after an Error line, naming the key and what is wrong.
std::optional<Settings::Mqtt> readMqttSettings(const std::string& section = "MQTT");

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
