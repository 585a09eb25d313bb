// The metric families of /metrics and the answers of /metrics and /health.
#include "web/monitoring.h"

#include <ctime>

#include "store/device_log_writer.h"
#include "store/journal.h"
#include "web/http_server.h"
#include "metrics/process_metrics.h"

namespace {

using Type = Exposition::Type;

const char* const kDatagramTypes[] = {"push_data", "pull_data", "tx_ack", "other"};
const char* const kAckTypes[] = {"push_ack", "pull_ack"};
const char* const kSkipReasons[] = {"crc_failed", "join_request", "not_data_uplink", "undecodable"};

std::string euiText(std::uint64_t eui) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = digits[eui & 0xF];
        eui >>= 4;
    }
    return text;
}

}  // namespace

Monitoring::Monitoring(Sources sources) : sources_(sources) {
    registry_.add([this](Exposition& e) { collect(e); });
    registry_.add(collectProcessMetrics);
}

std::uint64_t Monitoring::gatewaysSeen() const {
    const std::int64_t now = std::time(nullptr);
    std::uint64_t seen = 0;
    for (const GatewayTable::Seen& g : *link.gateways.snapshot()) {
        if (now - g.lastSeen <= kGatewaySeenSeconds) ++seen;
    }
    return seen;
}

void Monitoring::collect(Exposition& e) const {
    e.family("quellmere_build_info", "Quellmere's version; always 1.", Type::Gauge);
    e.sample("quellmere_build_info", {{"version", QUELLMERE_VERSION}}, std::int64_t{1});

    e.family("quellmere_datagrams_received_total", "Datagrams received from gateways, by type.", Type::Counter);
    for (std::size_t i = 0; i < LinkMetrics::kDatagramTypes; ++i) {
        e.sample("quellmere_datagrams_received_total", {{"type", kDatagramTypes[i]}}, link.datagrams[i].value());
    }
    e.family("quellmere_acks_sent_total", "Acknowledgements sent to gateways, by type (none in relay mode).",
             Type::Counter);
    for (std::size_t i = 0; i < LinkMetrics::kAckTypes; ++i) {
        e.sample("quellmere_acks_sent_total", {{"type", kAckTypes[i]}}, link.acks[i].value());
    }
    const LinkMetrics::RelayTotals relay = link.relayTotals();
    e.family("quellmere_datagrams_dropped_total",
             "Datagrams lost or unusable, by reason: kernel (the receive buffer overflowed), malformed (no "
             "usable header or JSON), not_decoded (answered but decoding was too far behind), not_from_upstream "
             "(relay mode: sent to a gateway's socket by another host than the network server).",
             Type::Counter);
    e.sample("quellmere_datagrams_dropped_total", {{"reason", "kernel"}}, link.kernelDrops.value());
    e.sample("quellmere_datagrams_dropped_total", {{"reason", "malformed"}}, link.malformed.value());
    e.sample("quellmere_datagrams_dropped_total", {{"reason", "not_decoded"}},
             link.notDecoded.value() + relay.undecoded);
    e.sample("quellmere_datagrams_dropped_total", {{"reason", "not_from_upstream"}}, relay.notFromUpstream);

    e.family("quellmere_uplinks_decoded_total", "Data uplinks decoded from rxpk entries.", Type::Counter);
    e.sample("quellmere_uplinks_decoded_total", {}, link.uplinksDecoded.value());
    e.family("quellmere_entries_skipped_total", "rxpk entries not stored, by reason.", Type::Counter);
    for (std::size_t i = 0; i < LinkMetrics::kSkipReasons; ++i) {
        e.sample("quellmere_entries_skipped_total", {{"reason", kSkipReasons[i]}}, link.skipped[i].value());
    }
    e.family("quellmere_uplinks_by_network_total",
             "Data uplinks decoded, by the operator of their DevAddr (the network column; operators not heard "
             "yet are left out).",
             Type::Counter);
    const NetworkLabels& networks = NetworkLabels::instance();
    for (std::size_t i = 0; i < networks.size(); ++i) {
        const std::uint64_t n = link.uplinksOfNetwork(i).value();
        if (n != 0) e.sample("quellmere_uplinks_by_network_total", {{"network", networks.name(i)}}, n);
    }
    e.family("quellmere_uplinks_stored_total", "Uplinks stored in the device log by this run.", Type::Counter);
    e.sample("quellmere_uplinks_stored_total", {}, writer_->stored());
    e.family("quellmere_uplinks_dropped_total",
             "Decoded uplinks lost, by reason: journal_full (the oldest unstored, at the size limit), queue_full "
             "(the newest, while the journal could not be written).",
             Type::Counter);
    e.sample("quellmere_uplinks_dropped_total", {{"reason", "journal_full"}}, journal_->droppedRecords());
    e.sample("quellmere_uplinks_dropped_total", {{"reason", "queue_full"}}, link.queueFull.value());

    e.family("quellmere_journal_backlog_uplinks", "Uplinks in the journal not yet stored in the database.",
             Type::Gauge);
    e.sample("quellmere_journal_backlog_uplinks", {}, journal_->unstoredUplinks());
    e.family("quellmere_journal_bytes", "Bytes of the journal's files.", Type::Gauge);
    e.sample("quellmere_journal_bytes", {}, journal_->bytesOnDisk());
    e.family("quellmere_journal_limit_bytes", "The journal's size limit (max_size_mib) in bytes.", Type::Gauge);
    e.sample("quellmere_journal_limit_bytes", {}, sources_.journalLimitBytes);

    e.family("quellmere_database_up", "1 while the writer's database connection works, else 0.", Type::Gauge);
    e.sample("quellmere_database_up", {}, std::int64_t{store.up() ? 1 : 0});
    e.family("quellmere_database_errors_total",
             "Failed connection attempts, batches and checks that lost the connection, and batches the server "
             "refused.",
             Type::Counter);
    e.sample("quellmere_database_errors_total", {}, store.errors.value());
    e.family("quellmere_database_writes_set_aside_total",
             "Statements of Quellmere's own tables (the history, the device table, the bookkeeping) that the "
             "server refused, by table: each batch committed without it, so that devicelog is stored.",
             Type::Counter);
    for (std::size_t i = 0; i < kOwnTableCount; ++i) {
        e.sample("quellmere_database_writes_set_aside_total", {{"table", std::string(kOwnTables[i])}},
                 store.setAsideByTable[i].value());
    }
    e.family("quellmere_database_batch_seconds", "Time of each committed batch, from its first statement to its commit.",
             Type::Histogram);
    e.histogram("quellmere_database_batch_seconds", {}, store.batchSeconds.snapshot());
    e.family("quellmere_store_delay_seconds", "Time from an uplink's reception to the commit that stored it.",
             Type::Histogram);
    e.histogram("quellmere_store_delay_seconds", {}, store.storeDelaySeconds.snapshot());

    const std::shared_ptr<const GatewayTable::Snapshot> gateways = link.gateways.snapshot();
    const std::int64_t now = std::time(nullptr);
    std::uint64_t seen = 0;
    for (const GatewayTable::Seen& g : *gateways) {
        if (now - g.lastSeen <= kGatewaySeenSeconds) ++seen;
    }
    e.family("quellmere_gateways_seen", "Gateways heard in the last 5 minutes.", Type::Gauge);
    e.sample("quellmere_gateways_seen", {}, seen);
    e.family("quellmere_gateway_last_seen_timestamp_seconds",
             "When each gateway (by EUI) last sent a datagram; a gateway silent for a day is left out.", Type::Gauge);
    for (const GatewayTable::Seen& g : *gateways) {
        const std::string eui = euiText(g.eui);
        e.sample("quellmere_gateway_last_seen_timestamp_seconds", {{"gateway", eui}}, static_cast<double>(g.lastSeen));
    }

    e.family("quellmere_relay_datagrams_total",
             "Relay mode: datagrams passed on, up (gateway to network server) and down (back to a gateway).",
             Type::Counter);
    e.sample("quellmere_relay_datagrams_total", {{"direction", "up"}}, relay.up);
    e.sample("quellmere_relay_datagrams_total", {{"direction", "down"}}, relay.down);
    e.family("quellmere_relay_failed_total", "Relay mode: datagrams that could not be passed on.", Type::Counter);
    e.sample("quellmere_relay_failed_total", {}, relay.failed);
    e.family("quellmere_relay_gateways", "Relay mode: gateways with an upstream socket.", Type::Gauge);
    e.sample("quellmere_relay_gateways", {}, relay.gateways);
    e.family("quellmere_relay_gateways_evicted_total",
             "Relay mode: upstream sockets closed to make room for a new gateway, by reason: table_full (the "
             "gateway heard least recently), address_full (of the new gateway's source address).",
             Type::Counter);
    e.sample("quellmere_relay_gateways_evicted_total", {{"reason", "table_full"}}, relay.evictedTableFull);
    e.sample("quellmere_relay_gateways_evicted_total", {{"reason", "address_full"}}, relay.evictedAddressFull);
}

HealthReport Monitoring::health() const {
    const auto now = std::chrono::steady_clock::now();
    HealthInputs in;
    in.loop = loop_.load(std::memory_order_relaxed);
    in.databaseUp = store.up();
    in.databaseDownFor = std::chrono::duration_cast<std::chrono::seconds>(store.downFor(now));
    in.databaseDownLimit = sources_.databaseDownLimit;
    in.backlogUplinks = journal_->unstoredUplinks();
    in.journalBytes = journal_->bytesOnDisk();
    in.journalLimitBytes = sources_.journalLimitBytes;
    in.journalDropped = journal_->droppedRecords();
    in.queueDropped = link.queueFull.value();
    if (const std::int64_t last = link.lastQueueFull(); last != 0) {
        in.sinceQueueDrop = std::chrono::seconds(std::time(nullptr) - last);
    }
    in.setAside = store.setAsideTotal();
    if (const auto last = store.lastSetAside()) {
        in.sinceSetAside = std::chrono::duration_cast<std::chrono::seconds>(now - last->at);
        in.setAsideTable = last->table;
        in.setAsideMessage = last->message;
    }
    in.gatewaysSeen = gatewaysSeen();
    in.uptime = std::chrono::duration_cast<std::chrono::seconds>(now - started_);
    return evaluateHealth(in);
}

void Monitoring::addRoutes(HttpServer& server) const {
    server.route("GET", "/metrics", [this](const HttpRequest&) {
        HttpResponse response;
        response.contentType = Exposition::kContentType;
        response.body = metricsText();
        return response;
    });
    server.route("GET", "/health", [this](const HttpRequest&) {
        const HealthReport report = health();
        HttpResponse response;
        response.status = report.healthy ? 200 : 503;
        response.contentType = "application/json";
        response.body = report.body.dump() + "\n";
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
    });
}
