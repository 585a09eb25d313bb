// Alerts end to end: the real program with [Alerts], a gateway on loopback
// that speaks and then stops, and a real webhook receiver (a small Python
// HTTP server, a child process) that answers 200 or, while told to, 500.
// A quiet event after the threshold, a back after the hysteresis, both as
// rows and on /api/events; the back raised while the receiver fails is
// delivered once it answers, across a restart of the program, with the
// same id on every attempt.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "http_client.h"
#include "link/protocol.h"

namespace {

using namespace e2e;
using nlohmann::json;

constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
constexpr Eui kGateway{0x00, 0x16, 0xC0, 0x01, 0xFF, 0x10, 0xA2, 0x35};
constexpr const char* kEui = "0016c001ff10a235";

// Logs every POST as a JSON line (status answered, Authorization, body) in
// received.log, answering the status in the file "status" (200 without).
constexpr const char* kReceiver = R"(#!/usr/bin/env python3
import http.server, json, os
folder = os.environ['HOOK_DIR']
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        try:
            status = int(open(os.path.join(folder, 'status')).read().strip())
        except Exception:
            status = 200
        with open(os.path.join(folder, 'received.log'), 'a') as log:
            log.write(json.dumps({'status': status, 'auth': self.headers.get('Authorization'),
                                  'type': self.headers.get('Content-Type'), 'body': body.decode()}) + '\n')
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', int(os.environ['HOOK_PORT'])), Hook)
open(os.path.join(folder, 'ready'), 'w').close()
server.serve_forever()
)";

struct Post {
    int status = 0;
    std::string auth;
    std::string type;
    json event;
};

class Alerts : public testing::Test {
protected:
    void SetUp() override {
        hookDir.writeFile("receiver.py", kReceiver);
        ::chmod((hookDir.path() / "receiver.py").c_str(), 0755);
        receiver.emplace(hookDir.path(), (hookDir.path() / "receiver.py").string(),
                         std::vector<std::string>{"HOOK_DIR=" + hookDir.path().string(),
                                                  "HOOK_PORT=" + std::to_string(hookPort)});
        const bool ready = pollUntil([&] { return std::filesystem::exists(hookDir.path() / "ready"); },
                                     [](bool b) { return b; }, 20s);
        ASSERT_TRUE(ready) << receiver->describe();
    }

    void start(int quietSeconds = 3) {
        dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name(), 2)) +
                        "[Gateway]\nlisten=127.0.0.1:" + std::to_string(udpPort) + "\n[HTTP]\nlisten=127.0.0.1:" +
                        std::to_string(httpPort) +
                        "\n[Alerts]\nwebhook=http://127.0.0.1:" + std::to_string(hookPort) +
                        "/hook\nwebhook_header=Authorization: Bearer t0ken\n"
                        "gateway_quiet_seconds=" + std::to_string(quietSeconds) +
                        "\ngateway_back_seconds=2\ncheck_seconds=1\n");
        program.emplace(dir.path());
        ASSERT_TRUE(program->waitForStdout(kReady)) << program->describe();
    }

    void TearDown() override {
        speaking = false;
        stopping = true;
        if (speaker.joinable()) speaker.join();
    }

    // The gateway's keep-alive every 250 ms while `speaking`, on a thread of
    // its own, so that it goes on while the test waits (and through a
    // restart, unanswered).
    void startSpeaker() {
        speaker = std::thread([this] {
            GatewaySocket socket("127.0.0.1", udpPort);
            std::uint16_t token = 0x100;
            while (!stopping) {
                if (speaking) {
                    socket.send(pullData(kGateway, ++token));
                    socket.receive(250ms);
                } else {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }

    std::vector<Post> posts() const {
        std::vector<Post> out;
        const std::filesystem::path log = hookDir.path() / "received.log";
        if (!std::filesystem::exists(log)) return out;
        for (const std::string& line : splitLines(readFile(log))) {
            const json j = json::parse(line, nullptr, false);
            if (j.is_discarded()) continue;  // a line being written
            Post p;
            p.status = j["status"];
            p.auth = j["auth"].is_string() ? j["auth"].get<std::string>() : "";
            p.type = j["type"].is_string() ? j["type"].get<std::string>() : "";
            p.event = json::parse(j["body"].get<std::string>());
            out.push_back(std::move(p));
        }
        return out;
    }

    // The events the receiver took (answered 200), by state.
    std::map<std::string, std::vector<Post>> accepted() const {
        std::map<std::string, std::vector<Post>> out;
        for (Post& p : posts()) {
            if (p.status == 200) out[p.event["state"]].push_back(std::move(p));
        }
        return out;
    }

    std::string eventRows(const std::string& state) const {
        return db.scalar("SELECT COUNT(*) FROM quellmere_event WHERE kind = 'gateway' AND subject = '" +
                         std::string(kEui) + "' AND state = '" + state + "'");
    }

    void setReceiverStatus(int status) const { hookDir.writeFile("status", std::to_string(status)); }

    TestDatabase db{"qm_alerts"};
    WorkDir dir;
    WorkDir hookDir;
    std::uint16_t udpPort = freeUdpPort();
    std::uint16_t httpPort = freeTcpPort();
    std::uint16_t hookPort = freeTcpPort();
    std::optional<ChildProcess> receiver;
    std::optional<ChildProcess> program;
    std::atomic<bool> speaking{false};
    std::atomic<bool> stopping{false};
    std::thread speaker;
};

TEST_F(Alerts, QuietThenBackDeliveredOnceTheReceiverAnswersAcrossARestartWithTheSameIds) {
    start();
    startSpeaker();
    speaking = true;
    std::this_thread::sleep_for(2s);
    speaking = false;
    // Silent: one quiet event after 3 s, delivered with the header.
    const auto quiet = pollUntil([&] { return accepted()["quiet"]; },
                                 [](const std::vector<Post>& p) { return !p.empty(); }, 30s);
    ASSERT_EQ(quiet.size(), 1u) << program->describe();
    EXPECT_EQ(quiet[0].auth, "Bearer t0ken");
    EXPECT_EQ(quiet[0].type, "application/json");
    EXPECT_EQ(quiet[0].event["kind"], "gateway");
    EXPECT_EQ(quiet[0].event["subject"], kEui);
    EXPECT_EQ(eventRows("quiet"), "1");
    const std::string active = testhttp::get("http://127.0.0.1:" + std::to_string(httpPort) + "/api/events/active").body;
    EXPECT_NE(active.find(quiet[0].event["id"].get<std::string>()), std::string::npos) << active;

    // The receiver fails; the gateway is heard again: back after 2 s, a
    // row at once, delivered later.
    setReceiverStatus(500);
    speaking = true;
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(eventRows("back"), "0");  // not before the hysteresis
    ASSERT_EQ(pollUntil([&] { return eventRows("back"); }, [](const std::string& n) { return n != "0"; }, 30s), "1")
        << program->describe();
    const auto failed = pollUntil([&] { return posts().size(); }, [](std::size_t n) { return n >= 3; }, 30s);
    ASSERT_GE(failed, 3u);  // quiet once, back refused at least twice

    // A restart while it fails: the outbox keeps the back. The second run
    // has a longer threshold, so that the restart's own gap in hearing the
    // gateway (seconds on a loaded machine) is no news.
    program->stop();
    program.reset();
    start(30);
    EXPECT_NE(program->stdoutText().find("1 webhook deliveries of an earlier run are tried again"), std::string::npos)
        << program->describe();
    setReceiverStatus(200);
    const auto back = pollUntil([&] { return accepted()["back"]; },
                                [](const std::vector<Post>& p) { return !p.empty(); }, 60s);
    ASSERT_EQ(back.size(), 1u) << program->describe();
    std::this_thread::sleep_for(3s);
    // Every attempt carried the same event; each event taken once; no more
    // events (the restarted program knew the gateway was back).
    std::set<std::string> ids;
    for (const Post& p : posts()) {
        if (p.event["state"] == "back") {
            EXPECT_EQ(p.event, back[0].event);
        }
        ids.insert(p.event["id"].get<std::string>());
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(accepted()["quiet"].size(), 1u);
    EXPECT_EQ(accepted()["back"].size(), 1u);
    EXPECT_EQ(back[0].event["id"], db.scalar("SELECT id FROM quellmere_event WHERE state = 'back'"));
    EXPECT_EQ(back[0].event["id"] == quiet[0].event["id"], false);

    // The API: newest first, filters, a bad parameter.
    const std::string base = "http://127.0.0.1:" + std::to_string(httpPort);
    const json events = json::parse(testhttp::get(base + "/api/events?kind=gateway&subject=" + kEui).body);
    ASSERT_EQ(events["events"].size(), 2u) << events;
    EXPECT_EQ(events["events"][0]["state"], "back");
    EXPECT_EQ(events["events"][1], quiet[0].event);
    EXPECT_EQ(json::parse(testhttp::get(base + "/api/events?state=quiet&limit=1").body)["events"].size(), 1u);
    EXPECT_EQ(json::parse(testhttp::get(base + "/api/events/active").body)["events"].size(), 0u);
    const testhttp::Reply bad = testhttp::get(base + "/api/events?from=yesterday");
    EXPECT_EQ(bad.status, 400);
    EXPECT_NE(bad.body.find("\"error\""), std::string::npos);
    EXPECT_EQ(testhttp::get(base + "/api/events?limit=1001").status, 400);
    const std::string metrics = testhttp::get(base + "/metrics").body;
    EXPECT_NE(metrics.find("quellmere_webhook_pending 0"), std::string::npos);
}

}  // namespace
