// Quellmere: logs the LoRaWAN devices heard by the gateways that send it their
// packet-forwarder datagrams. main() takes it from config.ini (or the file of
// --config) to the receive loop and, on SIGTERM or SIGINT, to a clean stop:
// settings -> database -> journal and writer -> listener (and relay) -> run -> stop.
// --check-config stops after the settings and a try of the database.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "alert/alerter.h"
#include "base/command_line.h"
#include "base/configfile_handler.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "base/settings.h"
#include "base/stop_signal.h"
#include "feed/mqtt_feed.h"
#include "link/network.h"
#include "link/receive_loop.h"
#include "link/relay.h"
#include "link/relay_target.h"
#include "store/database_handler.h"
#include "store/device_log_writer.h"
#include "store/housekeeping.h"
#include "store/journal.h"
#include "store/journal_folder_check.h"
#include "store/journal_position.h"
#include "store/mysql_handles.h"
#include "store/schema.h"
#include "web/dashboard_api.h"
#include "web/device_index.h"
#include "web/event_api.h"
#include "web/http_server.h"
#include "web/live_feed.h"
#include "web/monitoring.h"
#include "web/static_files.h"

namespace {

// Uplinks decoded and not yet written to the journal, at most; about 300
// bytes each. The journal on disk holds what waits for the database.
constexpr std::size_t kQueueCapacity = 100000;
// After a stop is asked for, the writer stores what the journal holds for up
// to this long; the rest waits in the journal for the next start.
constexpr auto kStopGrace = std::chrono::seconds(3);

// Keeps a console window readable after a failed start-up; returns at once
// when standard input is at its end, or on Ctrl-C.
void waitForEnter() {
    const StopSignalWindow signals;
    std::cin.get();
}

int failWithPrompt() {
    std::cout << "Press Enter to exit..." << std::endl;
    waitForEnter();
    return 1;
}

// Where the journal of `journalFolder` stands in the database: the records
// its rows hold, and those whose history is written too.
struct StoredPositions {
    std::uint64_t stored = 0;
    std::uint64_t history = 0;
};

// The device log table with its lookup index, Quellmere's bookkeeping table
// and the positions of `journalFolder`'s journal in it, on one connection
// that is closed again. nullopt after the failure's lines.
std::optional<StoredPositions> prepareDatabase(const Settings::Database& db, const std::string& journalFolder) {
    MYSQL* handle = nullptr;
    if (!connect_database(db, handle)) {
        logMessage(LogLevel::Error, "Failed to connect to the database!");
        return std::nullopt;
    }
    const ConnectionPtr conn(handle);
    if (!check_table_exists(conn.get(), db.dbname)) {
        logMessage(LogLevel::Error, "Failed to check if the table exists!");
        return std::nullopt;
    }
    ensure_device_addr_index(conn.get(), db.dbname);
    if (!ensureOwnTables(conn.get())) {
        logMessage(LogLevel::Error, "Failed to create Quellmere's own tables!");
        return std::nullopt;
    }
    std::optional<StoredPositions> storedPosition;
    try {
        const std::string instance = Journal::instanceOf(journalFolder);
        if (setUpQuery(conn.get(), createPositionTableQuery) != 0) {
            logMessage(LogLevel::Error,
                       "Error creating table 'quellmere_journal': " + std::string(mysql_error(conn.get())));
        } else if (upgradePositionTable(conn.get())) {
            const std::optional<std::uint64_t> stored = readJournalPosition(conn.get(), instance);
            const std::optional<std::uint64_t> history =
                stored ? readHistoryPosition(conn.get(), instance) : std::nullopt;
            if (history) storedPosition = StoredPositions{*stored, std::min(*stored, *history)};
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, e.what());
    }
    if (!storedPosition) logMessage(LogLevel::Error, "Failed to prepare the journal!");
    return storedPosition;
}

// The alerter's options from [Alerts], over this instance's journal and counts.
alert::Alerter::Options alerterOptions(const Settings& settings, const Journal& journal, const Monitoring* monitoring) {
    alert::Alerter::Options options;
    options.rules = *settings.alerts;
    options.instance = journal.instance();
    options.outboxFile = std::filesystem::path(settings.journal.folder) / "alerts.outbox";
    options.journalLimitBytes = static_cast<std::uint64_t>(settings.journal.maxSizeMiB) * 1024 * 1024;
    options.journalBytes = [&journal] { return journal.bytesOnDisk(); };
    options.droppedUplinks = [&journal, monitoring] {
        return journal.droppedRecords() +
               (monitoring ? monitoring->link.queueFull.value() + monitoring->link.notDecoded.value() : 0);
    };
    return options;
}

// --check-config after the settings were read: the journal folder and the
// database, each failure with its reason. 0 when Quellmere can start.
int checkConfig(const std::string& configPath, const Settings& settings) {
    bool ok = true;
    if (const std::optional<std::string> problem = journalFolderProblem(settings.journal.folder)) {
        std::cerr << problem.value() << std::endl;
        ok = false;
    }
    MYSQL* handle = nullptr;
    if (connect_database(settings.database, handle)) {
        const ConnectionPtr conn(handle);  // closed again at once: a login was all to try
    } else {
        std::cerr << "[Database]: cannot log in to database '" << settings.database.dbname << "' as '"
                  << settings.database.user << "' (the lines above say why)" << std::endl;
        ok = false;
    }
    std::cout << (ok ? "Configuration OK: " : "Configuration check failed: ") << configPath << std::endl;
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::variant<CommandLine, std::string> parsed = parseCommandLine(argc, argv);
    if (const std::string* reason = std::get_if<std::string>(&parsed)) {
        std::cerr << "quellmere: " << *reason << "\n" << commandLineUsage();
        return 2;
    }
    const CommandLine& commandLine = std::get<CommandLine>(parsed);
    if (commandLine.action == CommandLine::Action::Version) {
        std::cout << "Quellmere " << QUELLMERE_VERSION << std::endl;
        return 0;
    }
    const bool checkOnly = commandLine.action == CommandLine::Action::CheckConfig;
    const std::string& configPath = commandLine.configPath;
    // A failed start waits for Enter on a console; a check never waits.
    const auto failStart = [checkOnly] {
        if (!checkOnly) waitForEnter();
        return 1;
    };
    installStopSignals();
    if (!ConfigFileHandler::fileExists(configPath)) {
        std::cerr << "Config file does not exist: " << configPath << std::endl;
        return failStart();
    }
    if (!ConfigFileHandler::loadConfig(configPath)) {
        std::cerr << "Failed to load config.ini file: " << configPath << std::endl;
        return failStart();
    }
    Settings settings;
    std::optional<RelayTarget> relayTarget;
    // Bound at once, so that a port in use ends the start-up like a bad
    // setting; it serves from just before the receive loop.
    std::unique_ptr<HttpServer> http;
    try {
        settings = readSettings(std::filesystem::path(configPath).parent_path().string());
        if (settings.relay) relayTarget = resolveRelayTarget(settings.relay->host, settings.relay->port);
        // A check binds nothing: the running service may hold the port.
        if (settings.http && !checkOnly) {
            HttpServer::Options httpOptions;
            httpOptions.user = settings.http->user;
            httpOptions.passwordSha256 = settings.http->passwordSha256;
            http = std::make_unique<HttpServer>(settings.http->listen, httpOptions);
        }
    } catch (const std::exception& e) {
        std::cerr << "Initialization error: " << e.what() << std::endl;
        if (checkOnly) std::cout << "Configuration check failed: " << configPath << std::endl;
        return failStart();
    }
    if (checkOnly) return checkConfig(configPath, settings);

    logMessage(LogLevel::Silent, "Quellmere V " QUELLMERE_VERSION);
    if (relayTarget) {
        logMessage(LogLevel::Normal, "Relay mode: every datagram is passed on to the network server " +
                                         socketAddressText(relayTarget->address) + " ([Relay] host " +
                                         relayTarget->host + "), which answers the gateways.");
    }

    const std::optional<StoredPositions> storedPosition = prepareDatabase(settings.database, settings.journal.folder);
    if (!storedPosition) return failWithPrompt();
    std::unique_ptr<Monitoring> monitoring;
    if (http) {
        Monitoring::Sources sources;
        sources.journalLimitBytes = static_cast<std::uint64_t>(settings.journal.maxSizeMiB) * 1024 * 1024;
        sources.databaseDownLimit = settings.http->databaseDownLimit;
        monitoring = std::make_unique<Monitoring>(sources);
        monitoring->store.reachable();  // prepareDatabase has just reached it
    }
    Journal::Options journalOptions;
    journalOptions.folder = settings.journal.folder;
    journalOptions.maxBytes = static_cast<std::uint64_t>(settings.journal.maxSizeMiB) * 1024 * 1024;
    journalOptions.queueCapacity = kQueueCapacity;
    std::unique_ptr<Journal> journal;
    try {
        // With the history on, the records stored since the history's
        // position are read again for it.
        journal = std::make_unique<Journal>(journalOptions, storedPosition->stored,
                                            settings.history.enabled ? storedPosition->history
                                                                     : storedPosition->stored);
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, e.what());
        logMessage(LogLevel::Error, "Failed to prepare the journal!");
        return failWithPrompt();
    }

    // The MQTT feed connects in the background: a broker that is away delays
    // nothing, its messages are dropped and counted until it is back.
    std::unique_ptr<feed::MqttFeed> mqtt;
    if (settings.mqtt) {
        const Settings::Mqtt& m = *settings.mqtt;
        feed::MqttFeed::Options mqttOptions;
        mqttOptions.host = m.host;
        mqttOptions.port = m.port;
        mqttOptions.topicPrefix = m.topicPrefix;
        mqttOptions.qos = m.qos;
        mqttOptions.user = m.user;
        mqttOptions.password = m.password;
        // Unique per instance: the host name and the journal's own random part.
        mqttOptions.clientId = m.clientId.empty() ? "quellmere-" + journal->instance() : m.clientId;
        mqttOptions.tls = m.tls;
        mqttOptions.tlsCaFile = m.tlsCaFile;
        mqttOptions.queueItems = m.queueMessages;
        // A gateway's state goes OFFLINE when the alerts call it quiet.
        if (settings.alerts) mqttOptions.gatewayQuiet = std::chrono::seconds(settings.alerts->gatewayQuietSeconds);
        try {
            mqtt = std::make_unique<feed::MqttFeed>(mqttOptions);
            mqtt->start();
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, e.what());
            return failWithPrompt();
        }
        logMessage(LogLevel::Normal, "MQTT: publishing to " + m.host + ":" + std::to_string(m.port) +
                                         (m.topicPrefix.empty() ? "" : " under '" + m.topicPrefix + "/'") +
                                         " at QoS " + std::to_string(m.qos) + ".");
    }

    initializeNetwork();
    logMessage(LogLevel::Normal, "Network access successful. Retrieving IPs:");
    printIPAddresses();

    int udpSocket = -1;
    if (initializeUDPListener(udpSocket, settings.gateway.address, settings.gateway.port) < 0) {
        logMessage(LogLevel::Error, "Failed to initialize UDP Listener!");
        return 1;
    }
    raiseReceiveBuffer(udpSocket);
    if (!settings.gateway.address.empty() || settings.gateway.port != kGatewayUdpPort) {
        logMessage(LogLevel::Normal, "Listening for gateways on UDP port " + std::to_string(settings.gateway.port) +
                                         (settings.gateway.address.empty() ? " of every address."
                                                                           : " of " + settings.gateway.address + "."));
    }

    // Uplinks left in the journal by an earlier run are stored first: the
    // writer takes the journal in order, new uplinks after them.
    if (const std::uint64_t left = journal->unstoredUplinks(); left > 0) {
        logMessage(LogLevel::Normal, "Journal: " + std::to_string(left) +
                                         " uplinks of an earlier run are stored before the new ones.");
    }
    journal->start();
    DeviceLogWriter::Options writerOptions;
    writerOptions.metrics = monitoring ? &monitoring->store : nullptr;
    writerOptions.history = settings.history.enabled;
    // Stored uplinks for the dashboard's live streams and its device table.
    web::LiveFeed liveFeed;
    std::unique_ptr<web::DeviceIndex> deviceIndex;
    if (http) {
        deviceIndex = std::make_unique<web::DeviceIndex>(settings.database);
        deviceIndex->start();
        writerOptions.onStored = [&liveFeed, index = deviceIndex.get()](const StoredUplinks& stored) {
            liveFeed.publish(stored.uplinks);
            index->stored(stored);
        };
    }
    DeviceLogWriter writer(settings.database, *journal, writerOptions);
    writer.start();
    Housekeeping::Options choreOptions;
    choreOptions.history = settings.history.enabled;
    choreOptions.hourlyDays = settings.history.hourlyDays;
    choreOptions.dailyDays = settings.history.dailyDays;
    choreOptions.deviceDays = settings.history.deviceDays;
    Housekeeping housekeeping(settings.database, choreOptions);
    housekeeping.start();
    std::unique_ptr<alert::Alerter> alerter;
    if (settings.alerts) {
        alert::Alerter::Options options = alerterOptions(settings, *journal, monitoring.get());
        // The events this instance owns go to the feed's own topic too.
        if (mqtt) options.onEvent = [feed = mqtt.get()](const std::string& json) { feed->publishEvent(json); };
        alerter = std::make_unique<alert::Alerter>(settings.database, std::move(options));
        alerter->start();
    }
    std::unique_ptr<GatewayRelay> relay;
    if (relayTarget) {
        // A socket per gateway: thousands of gateways need more than the
        // usual 1,024 open files.
        raiseOpenFileLimit();
        try {
            GatewayRelay::Options relayOptions;
            relayOptions.metrics = monitoring ? &monitoring->link : nullptr;
            if (mqtt) {
                relayOptions.onDownlink = [mqttFeed = mqtt.get()](const std::string& gatewayEui, std::uint16_t token,
                                                                  std::string_view json) {
                    mqttFeed->downlink(gatewayEui, token, std::string(json));
                };
            }
            relay = std::make_unique<GatewayRelay>(udpSocket, *relayTarget, relayOptions);
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, e.what());
            return 1;
        }
        relay->start();
    }
    std::unique_ptr<web::DashboardApi> dashboard;
    std::unique_ptr<web::EventApi> events;
    if (http) {
        monitoring->attach(*journal, writer);
        if (alerter) monitoring->attach(*alerter);
        if (mqtt) monitoring->attachFeed(*mqtt);
        monitoring->addRoutes(*http);
        events = std::make_unique<web::EventApi>(settings.database);
        events->addRoutes(*http);
        web::DashboardApi::Options dashboardOptions;
        dashboardOptions.tileUrl = settings.http->tileUrl;
        dashboard = std::make_unique<web::DashboardApi>(settings.database, *deviceIndex, liveFeed, dashboardOptions);
        dashboard->addRoutes(*http);
        web::addStaticRoutes(*http);
        try {
            // Its threads inherit the blocked stop signals of this thread.
            http->start();
        } catch (const std::exception& e) {
            logMessage(LogLevel::Error, e.what());
            return 1;
        }
        logMessage(LogLevel::Normal, "HTTP: /metrics and /health on " + http->addressText() + ".");
        logMessage(LogLevel::Normal, "HTTP: the dashboard on http://" + http->addressText() + "/");
    }
    logMessage(LogLevel::Normal, "UDP Listener initialized. Waiting for packets...");

    {
        // While gateways are served, console lines go out a few at a time.
        const ConsoleGathering gathering;
        ReceiveLoop::Options loopOptions;
        loopOptions.metrics = monitoring ? &monitoring->link : nullptr;
        loopOptions.keepRadio = mqtt != nullptr;
        ServiceWatchdog watchdog;
        if (watchdog.enabled()) loopOptions.onTurn = [&watchdog] { watchdog.feed(); };
        const bool storePayload = settings.database.storePayload;
        feed::MqttFeed* const mqttFeed = mqtt.get();
        ReceiveLoop::Appender append{[&journal, storePayload, mqttFeed](Uplink& uplink) {
                                         if (mqttFeed != nullptr) {
                                             mqttFeed->uplink(uplink);
                                             uplink.radio.reset();  // the feed's alone
                                         }
                                         // Kept out of the journal too, not only out of the table.
                                         if (!storePayload) uplink.payload.clear();
                                         return journal->append(uplink);
                                     },
                                     [&journal, mqttFeed](GatewayReport& report) {
                                         if (mqttFeed != nullptr) mqttFeed->report(report);
                                         JournalItem item(std::move(report));
                                         return journal->append(item);
                                     }};
        if (mqttFeed != nullptr) {
            append.txAck = [mqttFeed](const std::string& gatewayEui, std::uint16_t token, std::string_view json) {
                mqttFeed->txAck(gatewayEui, token, std::string(json));
            };
        }
        ReceiveLoop loop(udpSocket, relay.get(), std::move(append), loopOptions);
        const StopSignalWindow signals;
        if (monitoring) monitoring->setLoopState(LoopState::Running);
        // The port is bound, the database prepared, the writer and HTTP up.
        notifyReady();
        loop.run(stopRequested());
        notifyStopping();
        if (monitoring) monitoring->setLoopState(LoopState::Stopping);
    }

    // Stop: nothing more is received; what is queued goes to the journal, the
    // writer stores what it can within the grace time, the rest stays on disk.
    // The alerter first, as it hands its events to the feed; the feed then
    // publishes what it holds and the gateways' OFFLINE states.
    if (alerter) alerter->stop();
    if (mqtt) mqtt->stop(kStopGrace);
    housekeeping.stop();
    // /metrics and /health answer until the writer has stopped.
    journal->stopWriting();
    writer.stop(kStopGrace);
    if (http) http->stop();
    logMessage(LogLevel::Normal, "Batches: " + std::to_string(writer.batches()) + " stored, " +
                                     std::to_string(writer.retries()) +
                                     " stored again after losing to another transaction.");
    logMessage(LogLevel::Normal, "Stopped: " + std::to_string(writer.stored()) + " uplinks stored, " +
                                     std::to_string(journal->unstoredUplinks() + journal->unwrittenUplinks()) +
                                     " left in the journal.");
    return 0;
}
