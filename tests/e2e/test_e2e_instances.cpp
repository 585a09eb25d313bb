// Several instances of the real program on one database: two on one MariaDB
// server, three on a 3-node Galera cluster (each on a node of its own), a
// node killed and restarted under them, several instances starting at once,
// a node outside the cluster's primary component, and the settings that make
// this possible ([Gateway] listen, a [Database] host list). The same frames
// reach several instances through different gateways and new devices are
// heard by all of them at once; afterwards the table must be the one a single
// instance fed the same frames leaves: one row per device, every
// packet_counter exact, one row per device in quellmere_device. Last, nginx
// as a UDP balancer in front of three instances. Every instance listens on a
// UDP port of its own on loopback, so none of these tests needs port 1700.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <cstdint>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "link/protocol.h"
#include "udp_socket.h"

namespace {

using namespace e2e;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
// Bound for a round to be stored everywhere; a killed node takes about 6 s
// to be evicted, its instance reconnects, and the others' commits wait.
constexpr Duration kRoundTimeout = 120s;

// Device addresses (all of The Things Network's range): devices every
// instance hears, devices one instance alone hears (a block per instance),
// and each instance's marker.
constexpr std::uint32_t kSharedBase = 0x26100000;
constexpr std::uint32_t kOwnBase = 0x26200000;
constexpr std::uint32_t kMarkerBase = 0x26300000;
constexpr const char* kNotMarker = "device_addr NOT LIKE '2630%'";

// The frame of a device with a frame counter: the same device and counter
// give the same bytes, as a frame heard by several gateways does.
Bytes frameOf(std::uint32_t devAddr, std::uint16_t fcnt) {
    DataFrame f;
    f.devAddr = devAddr;
    f.fcnt = fcnt;
    f.fport = static_cast<std::uint8_t>(1 + devAddr % 200);
    f.payload = {static_cast<std::uint8_t>(devAddr), static_cast<std::uint8_t>(devAddr >> 8),
                 static_cast<std::uint8_t>(fcnt), static_cast<std::uint8_t>(fcnt >> 8)};
    return dataFrame(f);
}

Eui euiOf(std::uint8_t kind, std::size_t instance, std::uint8_t copy = 0) {
    return {0xB8, 0x27, 0xEB, 0xFF, 0xFE, kind, static_cast<std::uint8_t>(instance), copy};
}

// What one device sends: it is first heard in round `first`, and from then on
// sends a new frame counter every round, but for a device that repeats,
// which sends its previous frame again every third round (heard again: the
// row is rewritten, not counted).
struct DeviceScript {
    std::uint32_t devAddr;
    int first;
    bool repeats;

    // Frames with a new counter up to `round` (0 before `first`).
    int newFrames(int round) const {
        int n = 0;
        for (int r = first; r <= round; ++r) {
            if (r == first || !(repeats && r % 3 == 0)) ++n;
        }
        return n;
    }
    std::optional<std::uint16_t> fcnt(int round) const {
        if (round < first) return std::nullopt;
        return static_cast<std::uint16_t>(1000 + static_cast<int>(devAddr & 0xFF) * 16 + newFrames(round) - 1);
    }
};

std::vector<DeviceScript> devices(std::uint32_t base, std::size_t count, int firstRounds) {
    std::vector<DeviceScript> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({base + static_cast<std::uint32_t>(i), 1 + static_cast<int>(i % static_cast<std::size_t>(firstRounds)),
                        i % 5 == 4});
    }
    return list;
}

// One gateway's PUSH_DATA of the frames its devices send in `round`; nullopt
// when none sends.
std::optional<Bytes> pushOf(const Eui& eui, const std::vector<DeviceScript>& list, int round, std::uint16_t token) {
    std::vector<RxpkEntry> entries;
    for (const DeviceScript& d : list) {
        if (const auto fcnt = d.fcnt(round)) entries.push_back(rxpk(frameOf(d.devAddr, *fcnt)));
    }
    if (entries.empty()) return std::nullopt;
    return pushData(eui, entries, token);
}

// Where an instance stores: the [Database] settings (`db.host` is its host
// list) and the database name.
struct Target {
    DbSettings db;
    std::string dbname;
};

// The real program in a folder of its own, listening on a free UDP port of
// 127.0.0.1.
class Instance {
public:
    Instance(const Target& target, std::string extraConfig = {}) : target_(target), port_(freeUdpPort()) {
        ConfigSettings config = ConfigSettings::forDatabase(target.db, target.dbname, 2);
        dir_.writeConfig(configText(config) + "\n[Gateway]\nlisten=127.0.0.1:" + std::to_string(port_) + "\n" +
                         extraConfig);
    }

    void launch() { process_.emplace(dir_.path()); }
    // Throws (ending the test) when the program does not come up.
    void awaitReady() {
        if (!process_->waitForStdout(kReady, 60s)) throw std::runtime_error("an instance did not start" + describe());
    }
    void start() {
        launch();
        awaitReady();
    }

    std::uint16_t port() const { return port_; }
    const Target& target() const { return target_; }
    ChildProcess& process() { return *process_; }
    std::string out() const { return process_->stdoutText(); }
    std::string describe() const { return "\n=== instance on UDP port " + std::to_string(port_) + process_->describe(); }

private:
    Target target_;
    std::uint16_t port_;
    WorkDir dir_;
    std::optional<ChildProcess> process_;
};

// Rows of a query through a connection that is opened anew after a failure
// (a node may be killed under it): empty rows while it fails.
class Reader {
public:
    explicit Reader(DbSettings db) : db_(std::move(db)) {}
    Rows rows(const std::string& sql) {
        try {
            if (!conn_) conn_.emplace(db_);
            return conn_->rows(sql);
        } catch (const std::exception&) {
            conn_.reset();
            return {};
        }
    }

private:
    DbSettings db_;
    std::optional<DbConnection> conn_;
};

// Instances that share gateways' frames, and optionally a reference: one more
// instance, on a database of its own, that every frame reaches.
//
// Every round, each instance k gets from its "shared" gateway the frames of
// the shared devices (each instance's shared gateway has its own EUI: the
// same frames through different gateways, all at once), from its "own"
// gateway the frames of its own devices, and then from its marker gateway the
// marker's next frame. An instance stores in arrival order, so once every
// marker has the round's counter, the whole round is stored. The reference
// gets every one of those datagrams (each from a socket of its own, with the
// same gateway EUI) and a marker of its own.
class Fleet {
public:
    static constexpr std::size_t kShared = 48;
    static constexpr std::size_t kOwn = 16;

    Fleet(std::vector<Target> targets, std::optional<Target> reference, DbSettings reader)
        : shared_(devices(kSharedBase, kShared, 6)), reader_(std::move(reader)) {
        for (std::size_t k = 0; k < targets.size(); ++k) {
            members_.push_back(std::make_unique<Member>(targets[k], k));
            own_.push_back(devices(kOwnBase + static_cast<std::uint32_t>(k) * 0x100, kOwn, 4));
        }
        if (reference) reference_ = std::make_unique<Member>(*reference, targets.size());
    }

    // Starts every program at once and returns when all listen.
    void start() {
        for (Member* m : all()) m->instance.launch();
        for (Member* m : all()) m->instance.awaitReady();
    }

    // Sends round `round` (from 1 on) and waits until it is stored everywhere.
    void play(int round) {
        const auto token = static_cast<std::uint16_t>(round);
        const std::size_t n = members_.size();
        // The shared frames reach every instance at once.
        for (std::size_t k = 0; k < n; ++k) {
            if (const auto push = pushOf(euiOf(1, k), shared_, round, token)) {
                members_[k]->send(0, *push);
                if (reference_) reference_->send(2 * k, *push);
            }
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (const auto push = pushOf(euiOf(2, k), own_[k], round, token)) {
                members_[k]->send(1, *push);
                if (reference_) reference_->send(2 * k + 1, *push);
            }
        }
        for (Member* m : all()) m->expectAcks(token);
        for (Member* m : all()) m->sendMarker(round);
        for (Member* m : all()) {
            const std::string query = "SELECT fcnt FROM " + quoteIdentifier(m->instance.target().dbname) +
                                      ".devicelog WHERE device_addr = '" + devAddrText(m->marker) + "'";
            const Rows want{{std::to_string(round)}};
            if (pollUntil([&] { return reader_.rows(query); }, [&](const Rows& r) { return r == want; },
                          kRoundTimeout) != want) {
                throw std::runtime_error("round " + std::to_string(round) + " not stored in " +
                                         m->instance.target().dbname + describe());
            }
        }
        round_ = round;
    }

    // device_addr -> "fcnt packet_counter network" after the rounds played:
    // what one instance fed every frame stores.
    std::map<std::string, std::string> expected() const {
        std::map<std::string, std::string> rows;
        const auto add = [&](const DeviceScript& d) {
            if (const auto fcnt = d.fcnt(round_)) {
                rows[devAddrText(d.devAddr)] =
                    std::to_string(*fcnt) + " " + std::to_string(d.newFrames(round_)) + " The Things Network";
            }
        };
        for (const DeviceScript& d : shared_) add(d);
        for (const auto& list : own_) {
            for (const DeviceScript& d : list) add(d);
        }
        return rows;
    }

    // The same, as stored in `dbname` (markers left out); a second row of a
    // device fails the test.
    std::map<std::string, std::string> stored(const std::string& dbname) {
        std::map<std::string, std::string> rows;
        for (const auto& row : reader_.rows("SELECT device_addr, fcnt, packet_counter, network FROM " +
                                            quoteIdentifier(dbname) + ".devicelog WHERE " + kNotMarker)) {
            EXPECT_TRUE(rows.emplace(row[0], row[1] + " " + row[2] + " " + row[3]).second)
                << "a second row for device " << row[0] << " in " << dbname;
        }
        return rows;
    }

    // Lines of the instances that tell a batch was stored again after losing
    // to another transaction.
    std::size_t retriedBatches() const {
        std::size_t n = 0;
        for (const auto& m : members_) n += countOccurrences(m->instance.out(), "lost to another transaction");
        return n;
    }

    Instance& instance(std::size_t k) { return members_.at(k)->instance; }
    std::size_t size() const { return members_.size(); }
    Reader& reader() { return reader_; }
    std::string describe() const {
        std::string text;
        for (const auto& m : members_) text += m->instance.describe();
        if (reference_) text += "\n=== (the reference)" + reference_->instance.describe();
        return text;
    }

private:
    struct Member {
        Member(const Target& target, std::size_t k)
            : instance(target), marker(kMarkerBase + static_cast<std::uint32_t>(k)), markerEui(euiOf(3, k)) {}

        // Sends `push` from this instance's gateway socket number `gateway`.
        void send(std::size_t gateway, const Bytes& push) {
            auto& socket = gateways[gateway];
            if (!socket) socket = std::make_unique<GatewaySocket>("127.0.0.1", instance.port());
            socket->send(push);
            ++unanswered[gateway];
        }
        // Every PUSH_DATA sent since is answered, with its token.
        void expectAcks(std::uint16_t token) {
            for (auto& [gateway, count] : unanswered) {
                for (; count > 0; --count) {
                    const auto answer = gateways[gateway]->receive();
                    if (!answer) throw std::runtime_error("a PUSH_DATA was not answered" + instance.describe());
                    EXPECT_EQ(*answer, (Bytes{wire::kVersion, static_cast<std::uint8_t>(token >> 8),
                                              static_cast<std::uint8_t>(token), proto::kPushAck}));
                }
            }
        }
        void sendMarker(int round) {
            if (!markerGateway) markerGateway = std::make_unique<GatewaySocket>("127.0.0.1", instance.port());
            const auto token = static_cast<std::uint16_t>(round);
            if (!markerGateway->exchange(pushData(markerEui, {rxpk(frameOf(marker, token))}, token))) {
                throw std::runtime_error("a marker was not answered" + instance.describe());
            }
        }

        Instance instance;
        std::uint32_t marker;
        Eui markerEui;
        std::map<std::size_t, std::unique_ptr<GatewaySocket>> gateways;
        std::map<std::size_t, int> unanswered;
        std::unique_ptr<GatewaySocket> markerGateway;
    };

    std::vector<Member*> all() const {
        std::vector<Member*> list;
        for (const auto& m : members_) list.push_back(m.get());
        if (reference_) list.push_back(reference_.get());
        return list;
    }

    std::vector<std::unique_ptr<Member>> members_;
    std::unique_ptr<Member> reference_;
    std::vector<DeviceScript> shared_;
    std::vector<std::vector<DeviceScript>> own_;
    Reader reader_;
    int round_ = 0;
};

}  // namespace

namespace {

// The table the instances left in `dbname` against the one the reference left
// in `referenceName`, both through `db`: row for row the same (device,
// operator, frame counter, packet_counter, dir, payload; SQL compares them),
// each what the frames played give, and quellmere_device one row per device
// that names the device's row.
void expectTheTableOfOne(Fleet& fleet, const DbSettings& db, const std::string& dbname,
                         const std::string& referenceName) {
    const auto expected = fleet.expected();
    EXPECT_EQ(fleet.stored(dbname), expected) << fleet.describe();
    EXPECT_EQ(fleet.stored(referenceName), expected);

    DbConnection conn(db);
    const std::string columns = "device_addr, network, fcnt, packet_counter, dir, payload";
    const std::string a = quoteIdentifier(dbname);
    const std::string b = quoteIdentifier(referenceName);
    EXPECT_EQ(conn.rows("SELECT device_addr, COUNT(*) FROM (SELECT " + columns + " FROM " + a + ".devicelog WHERE " +
                        kNotMarker + " UNION ALL SELECT " + columns + " FROM " + b + ".devicelog WHERE " +
                        kNotMarker + ") t GROUP BY " + columns + " HAVING COUNT(*) <> 2"),
              Rows{})
        << "rows that differ from the reference's";
    for (const std::string& name : {a, b}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(conn.scalar("SELECT COUNT(*) FROM " + name + ".quellmere_device"),
                  conn.scalar("SELECT COUNT(*) FROM " + name + ".devicelog"));
        EXPECT_EQ(conn.rows("SELECT d.device_addr FROM " + name + ".devicelog d LEFT JOIN " + name +
                            ".quellmere_device q ON q.device_addr = d.device_addr AND q.devicelog_id = d.id "
                            "WHERE q.device_addr IS NULL"),
                  Rows{})
            << "devices whose row quellmere_device does not name";
    }
}

// Returns once every node has the database `dbname` made through node 1: a
// node applies another node's CREATE DATABASE a moment after that node.
void awaitOnEveryNode(const GaleraCluster& cluster, const std::string& dbname) {
    const std::string query =
        "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = " + quoteLiteral(dbname);
    for (std::size_t n = 1; n <= cluster.size(); ++n) {
        const Rows there = pollUntil([&] { return DbConnection(cluster.node(n)).rows(query); },
                                     [](const Rows& r) { return r == Rows{{"1"}}; });
        if (there != Rows{{"1"}}) throw std::runtime_error("node " + std::to_string(n) + " lacks " + dbname);
    }
}

// The [Database] settings of an instance on node `n`: the host list starts
// with that node.
DbSettings onNode(const GaleraCluster& cluster, std::size_t n) {
    DbSettings s = cluster.node(n);
    s.host = cluster.hostListFrom(n);
    return s;
}

void report(const char* what, const Fleet& fleet) {
    std::cout << what << ": " << fleet.retriedBatches() << " batches stored again after losing to another transaction"
              << std::endl;
}

TEST(SeveralInstances, TwoOnOneServerLeaveTheTableOfOne) {
    const DbSettings server = DbSettings::fromEnvironment();
    const TestDatabase shared("qm_two");
    const TestDatabase reference("qm_ref");
    Fleet fleet({{server, shared.name()}, {server, shared.name()}}, Target{server, reference.name()}, server);
    fleet.start();
    for (int round = 1; round <= 12; ++round) fleet.play(round);
    expectTheTableOfOne(fleet, server, shared.name(), reference.name());
    report("two instances, one server", fleet);
}

// The same on a server whose transactions run at READ COMMITTED unless told
// otherwise (a common setting): the writers set their own isolation.
TEST(SeveralInstances, TwoOnOneServerAtReadCommittedLeaveTheTableOfOne) {
    PrivateMariaDb private_;
    private_.start();
    const DbSettings server = private_.settings();
    DbConnection(server).exec("SET GLOBAL TRANSACTION ISOLATION LEVEL READ COMMITTED");
    const TestDatabase shared(server, uniqueName("qm_two"));
    const TestDatabase reference(server, uniqueName("qm_ref"));
    Fleet fleet({{server, shared.name()}, {server, shared.name()}}, Target{server, reference.name()}, server);
    fleet.start();
    for (int round = 1; round <= 12; ++round) fleet.play(round);
    expectTheTableOfOne(fleet, server, shared.name(), reference.name());
    report("two instances, one server at READ COMMITTED", fleet);
}

TEST(SeveralInstances, ThreeOnAGaleraClusterLeaveTheTableOfOne) {
    const GaleraCluster cluster;
    const TestDatabase shared(cluster.node(1), uniqueName("qm_cluster"));
    awaitOnEveryNode(cluster, shared.name());
    const TestDatabase reference(cluster.node(1), uniqueName("qm_ref"));
    awaitOnEveryNode(cluster, reference.name());
    Fleet fleet({{onNode(cluster, 1), shared.name()}, {onNode(cluster, 2), shared.name()},
                 {onNode(cluster, 3), shared.name()}},
                Target{onNode(cluster, 1), reference.name()}, cluster.node(1));
    fleet.start();
    for (int round = 1; round <= 12; ++round) fleet.play(round);
    expectTheTableOfOne(fleet, cluster.node(1), shared.name(), reference.name());
    // The instances did meet: the same rows written on different nodes.
    EXPECT_GT(fleet.retriedBatches(), 0U) << fleet.describe();
    report("three instances, three nodes", fleet);
}

// Node 2 crashes amid the rounds and comes back while they go on: the
// instance on it reconnects to the next host of its list, the uplinks it
// answers meanwhile wait in its journal, and nothing is lost or counted twice.
TEST(SeveralInstances, ThreeOnAGaleraClusterLoseNothingWhenANodeIsKilledAndRestarted) {
    const GaleraCluster cluster;
    const TestDatabase shared(cluster.node(1), uniqueName("qm_kill"));
    awaitOnEveryNode(cluster, shared.name());
    const TestDatabase reference(cluster.node(1), uniqueName("qm_ref"));
    awaitOnEveryNode(cluster, reference.name());
    Fleet fleet({{onNode(cluster, 1), shared.name()}, {onNode(cluster, 2), shared.name()},
                 {onNode(cluster, 3), shared.name()}},
                Target{onNode(cluster, 1), reference.name()}, cluster.node(1));
    fleet.start();
    for (int round = 1; round <= 5; ++round) fleet.play(round);
    cluster.kill(2);
    for (int round = 6; round <= 8; ++round) fleet.play(round);
    auto restarted = std::async(std::launch::async, [&cluster] { cluster.restart(2); });
    for (int round = 9; round <= 14; ++round) fleet.play(round);
    restarted.get();
    fleet.play(15);
    expectTheTableOfOne(fleet, cluster.node(1), shared.name(), reference.name());
    EXPECT_NE(fleet.instance(1).out().find("Database host: " + cluster.hosts()[0] + " (2 of 3).\n"), std::string::npos)
        << fleet.instance(1).describe();
    report("three instances, node 2 killed and restarted", fleet);
}

// Three instances, each on a node of its own and on that node alone, hear
// every frame of 300 devices through a gateway each, one frame a second.
// Node 3 dies at the third frame and comes back after the fifth: its
// instance keeps its uplinks in its journal and stores them once it
// reconnects, after the others have stored newer frames. Each frame counts
// once, whatever the order its copies are stored in, and every row shows the
// last frame.
TEST(SeveralInstances, LateCopiesFromANodesBacklogAreNotCountedAgain) {
    const GaleraCluster cluster;
    const TestDatabase shared(cluster.node(1), uniqueName("qm_late"));
    awaitOnEveryNode(cluster, shared.name());
    std::vector<std::unique_ptr<Instance>> instances;
    for (std::size_t n = 1; n <= 3; ++n) {
        instances.push_back(std::make_unique<Instance>(Target{cluster.node(n), shared.name()}));
    }
    for (auto& instance : instances) instance->launch();
    for (auto& instance : instances) instance->awaitReady();
    const auto describe = [&] {
        std::string text;
        for (const auto& instance : instances) text += instance->describe();
        return text + "\n" + cluster.status();
    };
    constexpr std::uint32_t kBase = 0x26500000;
    constexpr std::uint32_t kDevices = 300;
    // A frame's MIC: the same for every copy of it, another for each frame.
    const auto frame = [](std::uint32_t devAddr, std::uint16_t fcnt) {
        DataFrame f;
        f.devAddr = devAddr;
        f.fcnt = fcnt;
        f.fport = 1;
        f.payload = {static_cast<std::uint8_t>(fcnt)};
        f.mic = {static_cast<std::uint8_t>(devAddr), static_cast<std::uint8_t>(devAddr >> 8),
                 static_cast<std::uint8_t>(fcnt), 0x5A};
        return dataFrame(f);
    };
    std::vector<std::unique_ptr<GatewaySocket>> gateways;
    for (const auto& instance : instances) gateways.push_back(std::make_unique<GatewaySocket>("127.0.0.1", instance->port()));
    const auto send = [&](std::uint16_t fcnt) {
        for (std::size_t k = 0; k < instances.size(); ++k) {
            // 20 entries a datagram, each answered before the next.
            for (std::uint32_t first = 0; first < kDevices; first += 20) {
                std::vector<RxpkEntry> entries;
                for (std::uint32_t d = first; d < first + 20 && d < kDevices; ++d) entries.push_back(rxpk(frame(kBase + d, fcnt)));
                ASSERT_TRUE(gateways[k]->exchange(pushData(euiOf(5, k), entries, fcnt))) << describe();
            }
        }
    };
    Reader reader(cluster.node(1));
    const std::string table = quoteIdentifier(shared.name()) + ".devicelog";
    const auto storedUpTo = [&](std::uint16_t fcnt) {
        const Rows want{{std::to_string(kDevices)}};
        const std::string query = "SELECT COUNT(*) FROM " + table + " WHERE fcnt = '" + std::to_string(fcnt) + "'";
        return pollUntil([&] { return reader.rows(query); }, [&](const Rows& r) { return r == want; },
                         kRoundTimeout) == want;
    };
    for (std::uint16_t fcnt = 1; fcnt <= 5; ++fcnt) {
        if (fcnt == 3) cluster.kill(3);
        send(fcnt);
        ASSERT_TRUE(storedUpTo(fcnt)) << describe();
        std::this_thread::sleep_for(1s);
    }
    cluster.restart(3);
    // The third instance's backlog is stored once its marker, sent after
    // it, is.
    GatewaySocket marker("127.0.0.1", instances[2]->port());
    ASSERT_TRUE(marker.exchange(pushData(euiOf(6, 2), {rxpk(frameOf(kMarkerBase + 9, 1))})));
    const std::string markerQuery =
        "SELECT COUNT(*) FROM " + table + " WHERE device_addr = '" + devAddrText(kMarkerBase + 9) + "'";
    ASSERT_EQ(pollUntil([&] { return reader.rows(markerQuery); }, [](const Rows& r) { return r == Rows{{"1"}}; },
                        kRoundTimeout),
              Rows{{"1"}})
        << describe();
    EXPECT_EQ(reader.rows("SELECT fcnt, packet_counter, COUNT(*) FROM " + table + " WHERE device_addr LIKE '265%' "
                          "GROUP BY fcnt, packet_counter"),
              (Rows{{"5", "5", std::to_string(kDevices)}}))
        << describe();
}

struct Where {
    const char* name;
    bool cluster;
};
void PrintTo(const Where& w, std::ostream* out) { *out << w.name; }

class StartingAtOnce : public testing::TestWithParam<Where> {};

// Instances that start at the same moment on an empty database race to create
// the tables and the index: each must start, and none may call a table or
// index that another one has just made an error.
TEST_P(StartingAtOnce, OnAnEmptyDatabaseEveryInstanceStartsWithoutAnError) {
    std::optional<GaleraCluster> cluster;
    if (GetParam().cluster) cluster.emplace();
    const DbSettings reader = cluster ? cluster->node(1) : DbSettings::fromEnvironment();
    // A few times: the race is won differently each time.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const TestDatabase db(reader, uniqueName("qm_race"));
        if (cluster) awaitOnEveryNode(*cluster, db.name());
        std::vector<Target> targets;
        for (std::size_t n = 1; n <= 3; ++n) targets.push_back({cluster ? onNode(*cluster, n) : reader, db.name()});
        Fleet fleet(targets, std::nullopt, reader);
        fleet.start();
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = " +
                            quoteLiteral(db.name()) +
                            " AND table_name = 'devicelog' AND index_name = 'devicelog_device_addr'"),
                  "1");
        // The first uplinks come while the others may still be creating.
        for (int round = 1; round <= 2; ++round) fleet.play(round);
        EXPECT_EQ(fleet.stored(db.name()), fleet.expected()) << fleet.describe();
        // The start-up's lines, up to the listener's: what the race could
        // make an error of. (Later lines may rightly tell of a slow node: a
        // statement that outlasts the client's read timeout on a loaded
        // cluster ends the connection, and the batch is stored again.)
        for (std::size_t k = 0; k < fleet.size(); ++k) {
            for (const std::string& line : splitLines(fleet.instance(k).out() + fleet.instance(k).process().stderrText())) {
                if (line == "UDP Listener initialized. Waiting for packets...") break;
                EXPECT_EQ(line.find("rror"), std::string::npos) << line << fleet.instance(k).describe();
                EXPECT_EQ(line.find("Failed"), std::string::npos) << line << fleet.instance(k).describe();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Databases, StartingAtOnce,
                         testing::Values(Where{"OneServer", false}, Where{"GaleraCluster", true}),
                         [](const testing::TestParamInfo<Where>& param) { return std::string(param.param.name); });

// wsrep_cluster_size and wsrep_ready of a node, in that order; empty while
// the node does not answer.
Rows clusterState(const DbSettings& node) {
    try {
        Rows rows = DbConnection(node).rows(
            "SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_cluster_size')");
        std::sort(rows.begin(), rows.end());
        return rows;
    } catch (const std::exception&) {
        return {};
    }
}

// A node that has left the cluster's primary component answers, but takes no
// statements: a running instance on it moves to the next host, and an
// instance that starts meanwhile skips it.
TEST(ClusterNode, OutsideThePrimaryComponentIsSkipped) {
    const GaleraCluster cluster;
    const TestDatabase db(cluster.node(1), uniqueName("qm_isolated"));
    awaitOnEveryNode(cluster, db.name());
    const Target target{onNode(cluster, 3), db.name()};
    Reader reader(cluster.node(1));
    const auto storedFcnt = [&](std::uint32_t devAddr, const std::string& fcnt) {
        const std::string query = "SELECT fcnt FROM " + quoteIdentifier(db.name()) +
                                  ".devicelog WHERE device_addr = '" + devAddrText(devAddr) + "'";
        return pollUntil([&] { return reader.rows(query); }, [&](const Rows& r) { return r == Rows{{fcnt}}; },
                         kRoundTimeout) == Rows{{fcnt}};
    };
    const auto nodeState = [&cluster] { return clusterState(cluster.node(3)); };

    Instance running(target);
    running.start();
    GatewaySocket gateway("127.0.0.1", running.port());
    const Eui eui = euiOf(4, 0);
    ASSERT_TRUE(gateway.exchange(pushData(eui, {rxpk(frameOf(0x26400001, 1))})));
    ASSERT_TRUE(storedFcnt(0x26400001, "1")) << running.describe();

    // Node 3 cut off from the others: alone, it has no quorum.
    struct Rejoin {
        const GaleraCluster& cluster;
        ~Rejoin() {
            try {
                DbConnection(cluster.node(3)).exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'");
            } catch (const std::exception& e) {
                std::cerr << "node 3 could not be joined again: " << e.what() << std::endl;
            }
            const Rows joined{{"wsrep_cluster_size", "3"}, {"wsrep_ready", "ON"}};
            const auto state = pollUntil([this] { return clusterState(cluster.node(3)); },
                                         [&](const Rows& r) { return r == joined; }, 120s);
            EXPECT_EQ(state, joined) << cluster.status();
        }
    } rejoin{cluster};
    DbConnection(cluster.node(3)).exec("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'");
    const Rows alone{{"wsrep_cluster_size", "1"}, {"wsrep_ready", "OFF"}};
    ASSERT_EQ(pollUntil(nodeState, [&](const Rows& r) { return r == alone; }, 60s), alone) << cluster.status();

    // The running instance's next batch meets error 1047 and goes to node 1.
    ASSERT_TRUE(gateway.exchange(pushData(eui, {rxpk(frameOf(0x26400001, 2))})));
    EXPECT_TRUE(storedFcnt(0x26400001, "2")) << running.describe();
    // An instance that starts now passes node 3 by.
    Instance starting(target);
    starting.start();
    GatewaySocket second("127.0.0.1", starting.port());
    ASSERT_TRUE(second.exchange(pushData(euiOf(4, 1), {rxpk(frameOf(0x26400002, 1))})));
    EXPECT_TRUE(storedFcnt(0x26400002, "1")) << starting.describe();

    const std::string notReady = "DB Connection Error: host " + cluster.hosts()[2] +
                                 " is not ready for statements (wsrep_ready OFF";
    const std::string moved = "Database host: " + cluster.hosts()[0] + " (2 of 3).\n";
    for (Instance* instance : {&running, &starting}) {
        const std::string out = instance->out();
        EXPECT_NE(out.find(notReady), std::string::npos) << instance->describe();
        EXPECT_NE(out.find(moved), std::string::npos) << instance->describe();
    }
    EXPECT_NE(running.out().find("Database host: " + cluster.hosts()[2] + " (1 of 3).\n"), std::string::npos);
    EXPECT_EQ(starting.out().find("Database host: " + cluster.hosts()[2]), std::string::npos);
}

// ---------------------------------------------------------------------------
// The settings that let several instances share a host and a database.

struct ExitResult {
    int status = -1;
    std::string out;
    std::string err;
};

ExitResult runToExit(const WorkDir& dir, const std::string& config) {
    dir.writeConfig(config);
    ChildProcess child(dir.path());
    const auto status = child.waitForExit(60s);
    EXPECT_TRUE(status.has_value()) << "start-up did not end within the bound" << child.describe();
    return {status.value_or(-1), child.stdoutText(), child.stderrText()};
}

TEST(InstanceSettings, ListenOnOneAddressAndPort) {
    const TestDatabase db("qm_listen");
    const std::uint16_t port = freeUdpPort();
    WorkDir dir;
    dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name(), 2)) +
                    "[Gateway]\nlisten = 127.0.0.2:" + std::to_string(port) + "\n");
    ChildProcess program(dir.path());
    ASSERT_TRUE(program.waitForStdout(kReady, 60s)) << program.describe();
    EXPECT_NE(program.stdoutText().find("Listening for gateways on UDP port " + std::to_string(port) +
                                        " of 127.0.0.2.\n"),
              std::string::npos)
        << program.describe();

    GatewaySocket elsewhere("127.0.0.1", port);
    elsewhere.send(pullData(euiOf(5, 0), 0x0101));
    GatewaySocket there("127.0.0.2", port);
    const Bytes pull = pullData(euiOf(5, 0), 0x0202);
    there.send(pull);
    const auto answer = there.receiveFrom();
    ASSERT_TRUE(answer.has_value()) << program.describe();
    EXPECT_EQ(answer->first, wire::ackFor(pull));
    EXPECT_EQ(answer->second, "127.0.0.2 " + std::to_string(port));
    EXPECT_FALSE(elsewhere.receive(300ms).has_value()) << "answered on an address it should not listen on";
}

TEST(InstanceSettings, BadListenValueHostListOrTakenPortEndsTheStartUp) {
    const TestDatabase db("qm_bad");
    const ConfigSettings settings = ConfigSettings::forDatabase(db.settings(), db.name(), 2);
    WorkDir dir;

    const struct {
        const char* listen;
        std::string err;
    } bad[] = {
        {"::1:1700",
         "Initialization error: [Gateway] listen '::1:1700': an IPv6 address goes in brackets, as in [::1]:1700; give "
         "PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT, as in 1700, 192.168.1.20:1700 or [::1]:1700\n"},
        {"127.0.0.1:70000", "Initialization error: [Gateway] listen '127.0.0.1:70000': the port must be a whole number "
                            "from 1 to 65535\n"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.listen);
        const ExitResult r = runToExit(dir, configText(settings) + "[Gateway]\nlisten=" + c.listen + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }

    ConfigSettings emptyItem = settings;
    emptyItem.host = settings.host + ",," + settings.host;
    const ExitResult list = runToExit(dir, configText(emptyItem));
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.err, "Initialization error: [Database] host '" + emptyItem.host +
                            "': an empty item in the list; separate the hosts by single commas\n");

    // A port another program holds on that address.
    udp::Socket taken(*udp::Address::parse("127.0.0.1", 0));
    const std::uint16_t port = taken.local().port();
    const ExitResult r = runToExit(dir, configText(settings) + "[Gateway]\nlisten=127.0.0.1:" + std::to_string(port) + "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error binding socket to port " + std::to_string(port) + " on 127.0.0.1: Address already in use.\n");
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Failed to initialize UDP Listener!");
}

// A host that refuses the connection is passed by, on every connect.
TEST(InstanceSettings, HostListTakesTheFirstHostThatAnswers) {
    const TestDatabase db("qm_hosts");
    DbSettings listed = db.settings();
    listed.host = "127.0.0.5, " + db.settings().host;  // nothing listens on 127.0.0.5
    Instance instance({listed, db.name()});
    instance.start();
    GatewaySocket gateway("127.0.0.1", instance.port());
    ASSERT_TRUE(gateway.exchange(pushData(euiOf(6, 0), {rxpk(frameOf(0x26500001, 9))})));
    const Rows stored = pollUntil([&] { return db.rows("SELECT fcnt FROM devicelog"); },
                                  [](const Rows& r) { return r == Rows{{"9"}}; });
    EXPECT_EQ(stored, Rows{{"9"}}) << instance.describe();
    const std::string out = instance.out();
    EXPECT_NE(out.find("DB Connection Error: Can't connect to server on '127.0.0.5'"), std::string::npos) << out;
    EXPECT_EQ(countOccurrences(out, "Database host: " + db.settings().host + " (2 of 2).\n"), 1U) << out;
}


// ---------------------------------------------------------------------------
// An existing UDP balancer in front: nginx's stream module, hashing the
// gateway's source address, keeps each gateway on one instance, and every
// answer, from whichever instance, reaches the gateway from the balancer's
// port.

// `text` between single quotes for the shell.
std::string shellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// nginx as a daemon in a folder of its own; stopped when this ends.
class Nginx {
public:
    Nginx(const WorkDir& dir, const std::string& stream) : dir_(dir.path()) {
        {
            std::ofstream conf(dir_ + "/nginx.conf");
            conf << "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                    "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n"
                    "worker_processes 2;\nevents { worker_connections 1024; }\nstream {\n" << stream << "}\n";
        }
        const std::string command = "nginx -p " + shellWord(dir_) + " -e " + shellWord(dir_ + "/error.log") +
                                    " -c " + shellWord(dir_ + "/nginx.conf") + " >" + shellWord(dir_ + "/start.log") +
                                    " 2>&1";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("nginx did not start (packages nginx and libnginx-mod-stream): " +
                                     readFile(dir_ + "/start.log") + readFile(dir_ + "/error.log"));
        }
    }
    ~Nginx() {
        const std::string pidText = readFile(dir_ + "/nginx.pid");
        const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

private:
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir_;
};

TEST(UdpBalancer, NginxHashingTheSourceAddressKeepsEachGatewayOnOneInstance) {
    const DbSettings server = DbSettings::fromEnvironment();
    const TestDatabase db("qm_balanced");
    std::vector<std::unique_ptr<Instance>> instances;
    std::string upstream = "upstream quellmere {\n zone quellmere 64k;\n hash $remote_addr consistent;\n";
    for (int k = 0; k < 3; ++k) {
        instances.push_back(std::make_unique<Instance>(Target{server, db.name()}));
        instances.back()->start();
        upstream += " server 127.0.0.1:" + std::to_string(instances.back()->port()) + ";\n";
    }
    const std::uint16_t port = freeUdpPort();
    WorkDir nginxDir;
    const Nginx nginx(nginxDir, upstream + "}\nserver {\n listen 127.0.0.1:" + std::to_string(port) +
                                    " udp;\n proxy_pass quellmere;\n proxy_timeout 60s;\n}\n");
    const udp::Address balancer = *udp::Address::parse("127.0.0.1", port);

    // 12 gateways, each from an address of its own with an up and a down
    // socket, 3 devices each, 3 rounds of PULL_DATA and PUSH_DATA.
    constexpr int kGateways = 12;
    constexpr int kDevices = 3;
    constexpr int kRounds = 3;
    struct Gateway {
        Eui eui;
        udp::Socket up;
        udp::Socket down;
    };
    std::vector<Gateway> gateways;
    for (int g = 0; g < kGateways; ++g) {
        const std::string address = "127.0.0." + std::to_string(2 + g);
        gateways.push_back({euiOf(7, static_cast<std::size_t>(g)), udp::Socket(*udp::Address::parse(address, 0)),
                            udp::Socket(*udp::Address::parse(address, 0))});
    }
    const auto answer = [&](const udp::Socket& socket, const Bytes& sent) {
        const auto got = socket.receive(std::chrono::milliseconds(3000));
        ASSERT_TRUE(got.has_value()) << "no answer through the balancer";
        EXPECT_EQ(got->bytes, wire::ackFor(sent));
        EXPECT_EQ(got->from.host() + " " + std::to_string(got->from.port()), "127.0.0.1 " + std::to_string(port));
    };
    std::map<std::string, std::string> expected;
    for (int round = 1; round <= kRounds; ++round) {
        for (int g = 0; g < kGateways; ++g) {
            const Gateway& gateway = gateways[static_cast<std::size_t>(g)];
            const auto token = static_cast<std::uint16_t>(round * 100 + g);
            const Bytes pull = pullData(gateway.eui, token);
            gateway.down.sendTo(balancer, pull);
            answer(gateway.down, pull);
            std::vector<RxpkEntry> entries;
            for (int d = 0; d < kDevices; ++d) {
                const auto devAddr = static_cast<std::uint32_t>(0x26600000 + g * 16 + d);
                entries.push_back(rxpk(frameOf(devAddr, static_cast<std::uint16_t>(round))));
                expected[devAddrText(devAddr)] = std::to_string(round) + " " + std::to_string(round);
            }
            const Bytes push = pushData(gateway.eui, entries, token);
            gateway.up.sendTo(balancer, push);
            answer(gateway.up, push);
        }
    }

    const std::string query = "SELECT device_addr, CONCAT(fcnt, ' ', packet_counter) FROM devicelog";
    const auto asMap = [](const Rows& rows) {
        std::map<std::string, std::string> m;
        for (const auto& r : rows) m[r[0]] = r[1];
        return m;
    };
    const Rows stored = pollUntil([&] { return db.rows(query); },
                                  [&](const Rows& r) { return asMap(r) == expected; }, kRoundTimeout);
    EXPECT_EQ(asMap(stored), expected);
    EXPECT_EQ(stored.size(), expected.size()) << "a second row of a device";

    // Each gateway was heard by exactly one instance; with 12 addresses the
    // hash uses more than one.
    std::set<std::size_t> used;
    for (const Gateway& g : gateways) {
        const std::string mark = "via Gateway '" + wire::euiText(euiValue(g.eui)) + "'";
        std::vector<std::size_t> heardBy;
        for (std::size_t k = 0; k < instances.size(); ++k) {
            if (instances[k]->out().find(mark) != std::string::npos) heardBy.push_back(k);
        }
        EXPECT_EQ(heardBy.size(), 1U) << mark;
        if (!heardBy.empty()) used.insert(heardBy.front());
    }
    EXPECT_GT(used.size(), 1U);
}

}  // namespace
