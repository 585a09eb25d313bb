// The alert rules with time driven by hand: gateways that stop, return and
// flap, devices late against their learned interval or a fixed limit, and
// the instance's own rules. Each case is a timeline polled as the alerter
// polls, and the events it gives with the poll that gave them.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "alert/rules.h"

namespace {

using alert::Event;
using alert::Events;

// "state@t" for each event, t the poll's time.
std::string timeline(const Events& events) {
    std::string text;
    for (const Event& e : events) text += (text.empty() ? "" : " ") + e.state + "@" + std::to_string(e.at);
    return text;
}

// A gateway heard at every second `heard` holds, up to `end`, and polled
// every `check` seconds from 0: the events of the rule.
Events pollGateway(alert::GatewayRule& rule, const std::function<bool(LocalSeconds)>& heard, LocalSeconds end,
                   LocalSeconds check = 10) {
    Events out;
    LocalSeconds lastSeen = 0;
    LocalSeconds t = 0;
    for (LocalSeconds poll = 0; poll <= end; poll += check) {
        for (; t <= poll; ++t) {
            if (heard(t)) lastSeen = t;
        }
        rule.observe("0016c001ff10a235", lastSeen, poll, out);
    }
    return out;
}

struct GatewayCase {
    const char* name;
    std::function<bool(LocalSeconds)> heard;  // a keep-alive every 10 s while this holds
    LocalSeconds end;
    std::string events;
};

TEST(GatewayRule, QuietAfterTheLimitBackAfterTheHysteresisOnePairWhenFlapping) {
    const auto every10 = [](LocalSeconds t, bool on) { return on && t % 10 == 0; };
    const GatewayCase cases[] = {
        {"steady", [&](LocalSeconds t) { return every10(t, true); }, 7200, ""},
        {"a gap shorter than the limit", [&](LocalSeconds t) { return every10(t, t < 1000 || t > 1500); }, 7200, ""},
        // Last heard at 1000: quiet at the first poll 600 s later.
        {"stops", [&](LocalSeconds t) { return every10(t, t <= 1000); }, 7200, "quiet@1600"},
        // Heard again from 3000: back once heard for 120 s.
        {"stops and returns", [&](LocalSeconds t) { return every10(t, t <= 1000 || t >= 3000); }, 7200,
         "quiet@1600 back@3120"},
        // From 3000 to 6000 heard for 50 s out of every 150: one pair, the
        // back once the link holds.
        {"flaps, then holds",
         [&](LocalSeconds t) { return every10(t, t <= 1000 || (t >= 3000 && (t < 6000 ? t % 150 < 50 : true))); },
         7200, "quiet@1600 back@6120"},
        // A flapping link that never holds for 120 s gives no back at all.
        {"flaps for good", [&](LocalSeconds t) { return every10(t, t <= 1000 || (t >= 3000 && t % 150 < 50)); },
         7200, "quiet@1600"},
    };
    for (const GatewayCase& c : cases) {
        alert::GatewayRule rule({600, 120, 60});
        const Events events = pollGateway(rule, c.heard, c.end);
        EXPECT_EQ(timeline(events), c.events) << c.name;
        // The back ends the quiet: the same episode, so the same event on
        // every instance.
        if (events.size() == 2) {
            EXPECT_EQ(events[0].episode, events[1].episode) << c.name;
            EXPECT_EQ(events[0].episode, datetimeText(1000)) << c.name;
        }
    }
}

TEST(GatewayRule, AtStartADeadGatewayIsNoNewsAndASeededQuietEndsWithItsEpisode) {
    Events out;
    alert::GatewayRule rule({600, 120, 60});
    const LocalSeconds now = 10 * 86400;
    rule.observe("dead", now - 3 * 86400, now, out);
    rule.observe("dead", now - 3 * 86400, now + 60, out);
    EXPECT_TRUE(out.empty());
    // Quiet before a restart, back meanwhile: back once heard for 120 s.
    rule.seedQuiet("seeded", datetimeText(now - 900));
    for (LocalSeconds t = now; t <= now + 200; t += 10) rule.observe("seeded", t, t, out);
    ASSERT_EQ(timeline(out), "back@" + std::to_string(now + 120));
    EXPECT_EQ(out[0].episode, datetimeText(now - 900));
}

struct DeviceCase {
    const char* name;
    alert::DeviceRule::Options options;
    LocalSeconds every;     // an uplink this often (learned from polls)
    std::uint64_t dayRate;  // uplinks per day from the device days; 0: none
    LocalSeconds stopAt;    // the last uplink
    LocalSeconds returnAt;  // the next (a multiple of 60); 0: none
    LocalSeconds end;       // the last poll
    std::string events;
};

TEST(DeviceRule, LateAgainstItsUsualIntervalOrTheFixedLimitBackAtItsNextUplink) {
    const LocalSeconds day = 86400;
    const DeviceCase cases[] = {
        // Every 15 min: late after 2 x 900 + 1800 = 1 h.
        {"15-min sensor", {0, 2.0, 1800}, 900, 0, 9000, 0, 3 * day, "silent@12600"},
        {"15-min sensor returns", {0, 2.0, 1800}, 900, 0, 9000, 14040, 15000, "silent@12600 back@14040"},
        // Daily, known from the device days: late after 2 days and 30 min.
        {"daily sensor", {0, 2.0, 1800}, day, 1, 3 * day, 0, 6 * day, "silent@" + std::to_string(5 * day + 1800)},
        // A fixed limit that comes before the learned one.
        {"fixed limit", {1200, 2.0, 1800}, 900, 0, 9000, 0, 3 * day, "silent@10200"},
        // Nothing learned, no fixed limit: no rule.
        {"no interval yet", {0, 2.0, 1800}, 0, 0, 0, 0, 3 * day, ""},
    };
    for (const DeviceCase& c : cases) {
        alert::DeviceRule rule(c.options);
        if (c.dayRate > 0) rule.learnDays("26011a2b", c.dayRate * 7, 7);
        Events out;
        LocalSeconds lastHeard = 0;
        std::uint64_t packets = 1;
        for (LocalSeconds t = 0; t <= c.end; t += 60) {
            const bool sending = c.every > 0 && t <= c.stopAt && t > 0 && t % c.every == 0;
            if (sending || (c.returnAt > 0 && t == c.returnAt)) {
                lastHeard = t;
                ++packets;
            }
            rule.observe("26011a2b", lastHeard, packets, t, out);
        }
        EXPECT_EQ(timeline(out), c.events) << c.name;
        for (const Event& e : out) EXPECT_EQ(e.episode, datetimeText(c.stopAt)) << c.name;
    }
}

TEST(DeviceRule, ADeviceDeadForDaysAtStartIsNoNews) {
    alert::DeviceRule rule({600, 2.0, 1800});
    Events out;
    rule.observe("26011a2b", 0, 5, 5 * 86400, out);
    EXPECT_TRUE(out.empty());
    rule.observe("26011a2b", 5 * 86400 + 10, 6, 5 * 86400 + 20, out);  // heard: no back of nothing
    rule.observe("26011a2b", 5 * 86400 + 10, 6, 5 * 86400 + 700, out);
    EXPECT_EQ(timeline(out), "silent@" + std::to_string(5 * 86400 + 700));
}

TEST(InstanceRules, DatabaseJournalAndDropsRaiseOnceAndEndWithTheirEpisode) {
    Events out;
    alert::DatabaseRule database("inst", 60);
    for (LocalSeconds t = 0; t <= 200; t += 10) database.observe(t < 20 || t > 150, t, out);
    EXPECT_EQ(timeline(out), "down@80 up@160");  // failing from 20
    out.clear();

    alert::JournalRule journal("inst", 80);
    const std::uint64_t percents[] = {10, 79, 80, 95, 75, 71, 60, 85};
    LocalSeconds t = 0;
    for (const std::uint64_t p : percents) journal.observe(p, 100, t += 10, out);
    EXPECT_EQ(timeline(out), "high@30 normal@60 high@80");
    out.clear();

    alert::DropRule drops("inst", 60);
    const std::uint64_t totals[] = {5, 5, 7, 9, 9, 9, 9, 9, 9, 9, 9, 12};
    t = 0;
    for (const std::uint64_t total : totals) drops.observe(total, t += 10, out);
    EXPECT_EQ(timeline(out), "high@30 normal@100 high@120");
    EXPECT_EQ(out[1].details["dropped"], 4);
    EXPECT_EQ(out[0].episode, out[1].episode);
}

TEST(InstanceRules, CrcRatioOverEnoughEntriesAndNewOperatorsAfterTheFirstLook) {
    Events out;
    alert::CrcRule crc(0.3, 10);
    // Running totals: (crc failed, entries).
    const std::pair<std::uint64_t, std::uint64_t> totals[] = {{0, 0}, {1, 20}, {9, 40}, {14, 45}, {15, 70}};
    LocalSeconds t = 0;
    for (const auto& [failed, entries] : totals) crc.observe("gw", failed, entries, t += 10, out);
    // 8 of 20, then 5 of 5 (too few: the interval goes on) + 1 of 25 = 6 of 30.
    EXPECT_EQ(timeline(out), "high@30 normal@50");
    out.clear();

    alert::OperatorRule operators;
    operators.observe({"TTN", "Helium"}, 10, out);
    operators.observe({"TTN", "Helium", "Orange"}, 20, out);
    operators.observe({"TTN", "Helium", "Orange"}, 30, out);
    EXPECT_EQ(timeline(out), "new@20");
    EXPECT_EQ(out[0].subject, "Orange");
}

TEST(Event, IdIsStableAndValuesAreCheckedAgainstTheirColumns) {
    Event e;
    e.kind = "gateway";
    e.subject = "0016c001ff10a235";
    e.state = "quiet";
    e.episode = "2026-12-18 07:00:00";
    e.at = 1000;
    Event later = e;
    later.at = 5000;
    later.text = "other";
    EXPECT_EQ(alert::eventId(e), alert::eventId(later));
    Event back = e;
    back.state = "back";
    EXPECT_NE(alert::eventId(e), alert::eventId(back));
    EXPECT_EQ(alert::eventId(e).size(), alert::kIdChars);
    EXPECT_FALSE(alert::unfitValue(e));

    Event bad = e;
    bad.subject = std::string(129, 'a');
    EXPECT_TRUE(alert::unfitValue(bad));
    bad.subject = std::string(128, 'a');
    EXPECT_FALSE(alert::unfitValue(bad));
    bad.subject = "\xff\xfe";
    EXPECT_TRUE(alert::unfitValue(bad));
    // Invalid UTF-8 in details is replaced in the JSON, not refused.
    bad = e;
    bad.details["x"] = "\xff";
    EXPECT_FALSE(alert::unfitValue(bad));
    EXPECT_NE(alert::eventJsonText(bad).find("\xef\xbf\xbd"), std::string::npos);
}

}  // namespace
