// The webhook outbox's file: entries are on disk before their first attempt,
// stay there while the receiver cannot be reached, and are read again by the
// next start, a torn last line (a crash while appending) dropped.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "alert/outbox.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;

TEST(Outbox, EntriesSurviveAFailingReceiverAndARestartATornLineIsDropped) {
    const e2e::WorkDir dir;
    alert::Outbox::Options o;
    o.file = dir.path() / "alerts.outbox";
    // A port nobody listens on: every attempt is refused at once.
    o.urls = {"http://127.0.0.1:" + std::to_string(e2e::freeTcpPort()) + "/hook", "http://127.0.0.1:1/other"};
    o.firstRetry = 50ms;
    o.maxRetry = 200ms;
    {
        alert::Outbox outbox(o);
        outbox.start();
        outbox.add("id-1", R"({"id":"id-1"})");
        outbox.add("id-2", R"({"id":"id-2"})");
        EXPECT_EQ(outbox.pending(), 4u);  // two events, two URLs
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (outbox.failed() < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        EXPECT_GE(outbox.failed(), 4u);
        EXPECT_EQ(outbox.delivered(), 0u);
        outbox.stop();
    }
    EXPECT_EQ(e2e::splitLines(e2e::readFile(o.file)).size(), 4u);
    std::ofstream(o.file, std::ios::app) << R"({"url":"http://127.0.0.1:1/","id":"id-3","bo)";
    alert::Outbox again(o);
    again.start();
    EXPECT_EQ(again.pending(), 4u);
    again.stop();
    // The torn line is gone from the file too; the entries are as written.
    const std::string text = e2e::readFile(o.file);
    EXPECT_EQ(e2e::splitLines(text).size(), 4u);
    EXPECT_EQ(text.find("id-3"), std::string::npos);
    EXPECT_NE(text.find(R"({\"id\":\"id-2\"})"), std::string::npos) << text;
}

}  // namespace
