// The values of settings that have forms of their own: where gateways are
// listened for ([Gateway] listen), the database hosts ([Database] host) and
// the MQTT feed's section ([MQTT]).

#include <gtest/gtest.h>

#include <map>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/configfile_handler.h"
#include "base/settings.h"

namespace {

struct ListenCase {
    std::string value;
    // The address and port read, or nullopt when the value is refused.
    std::optional<std::pair<std::string, std::uint16_t>> read;
    // For a refused value: a part of the message that says what is wrong.
    std::string why = {};
};

TEST(ListenSetting, FormsAndRefusals) {
    const std::vector<ListenCase> cases = {
        {"1700", {{"", 1700}}},
        {"17001", {{"", 17001}}},
        {"65535", {{"", 65535}}},
        {"127.0.0.1:17001", {{"127.0.0.1", 17001}}},
        {"192.168.1.20", {{"192.168.1.20", 1700}}},
        {"0.0.0.0:1700", {{"0.0.0.0", 1700}}},
        {"[::1]:1701", {{"::1", 1701}}},
        {"[2001:db8::7]", {{"2001:db8::7", 1700}}},
        {"[::ffff:127.0.0.1]:9", {{"::ffff:127.0.0.1", 9}}},
        // Every address, IPv4 and IPv6, as without the setting.
        {"[::]:1702", {{"", 1702}}},
        {"", std::nullopt, "empty; give PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT"},
        {"0", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"65536", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"79937", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"127.0.0.1:0", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"127.0.0.1:17x", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"127.0.0.1:-5", std::nullopt, "the port must be a whole number from 1 to 65535"},
        {"127.0.0.1:", std::nullopt, "the port must be a whole number"},
        {"[::1]:", std::nullopt, "the port must be a whole number"},
        {":1700", std::nullopt, "no address before the ':'"},
        {"::1", std::nullopt, "an IPv6 address goes in brackets, as in [::1]:1700"},
        {"::1:1700", std::nullopt, "an IPv6 address goes in brackets"},
        {"[::1", std::nullopt, "no ']' after the IPv6 address"},
        {"[::1]1700", std::nullopt, "only ':' and a port may follow the ']'"},
        {"[127.0.0.1]:1700", std::nullopt, "'127.0.0.1' is not a numeric IPv6 address"},
        {"localhost:1700", std::nullopt, "'localhost' is not a numeric IPv4 address (names are not looked up)"},
        {"127.0.0.256:1700", std::nullopt, "'127.0.0.256' is not a numeric IPv4 address"},
        {"1700 ", std::nullopt, "'1700 ' is not a numeric IPv4 address"},
    };
    for (const ListenCase& c : cases) {
        SCOPED_TRACE("value '" + c.value + "'");
        if (c.read) {
            const Settings::Gateway listen = parseListen(c.value);
            EXPECT_EQ(listen.address, c.read->first);
            EXPECT_EQ(listen.port, c.read->second);
            continue;
        }
        try {
            parseListen(c.value);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("[Gateway] listen '" + c.value + "': ", 0), 0U) << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << message;
        }
    }
}

TEST(HostSetting, OneHostOrAListInOrder) {
    using Hosts = std::vector<std::string>;
    const struct {
        std::string value;
        Hosts hosts;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"db.example.org", {"db.example.org"}},
        {"::1", {"::1"}},
        // A single value is taken as it is, as it always was.
        {"", {""}},
        {"127.0.0.2,127.0.0.1,127.0.0.3", {"127.0.0.2", "127.0.0.1", "127.0.0.3"}},
        {"node-a.example.org , node-b.example.org", {"node-a.example.org", "node-b.example.org"}},
        {"\tnode-a,node-b\t", {"node-a", "node-b"}},
        {"::1,127.0.0.1", {"::1", "127.0.0.1"}},
        {"a,a", {"a", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("value '" + c.value + "'");
        EXPECT_EQ(hostList(c.value), c.hosts);
    }
    for (const std::string bad : {",", "a,", ",a", "a,,b", "a, ,b"}) {
        SCOPED_TRACE("value '" + bad + "'");
        try {
            hostList(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "[Database] host '" + bad +
                                                 "': an empty item in the list; separate the hosts by single commas");
        }
    }
}

struct MqttCase {
    std::string lines;  // the section's key lines
    // Checks the settings read; unset when the section is refused.
    std::function<void(const Settings::Mqtt&)> check;
    std::string why = {};  // for a refused section: a part of its message
};

// Each case is loaded as a section of its own: the loaded configuration only
// grows, and every case must see its keys alone.
TEST(MqttSetting, DefaultsValuesAndRefusals) {
    const std::vector<MqttCase> cases = {
        {"host = broker.example\n",
         [](const Settings::Mqtt& m) {
             EXPECT_EQ(m.host, "broker.example");
             EXPECT_EQ(m.port, 1883);
             EXPECT_EQ(m.topicPrefix, "");
             EXPECT_EQ(m.qos, 0);
             EXPECT_EQ(m.clientId, "");
             EXPECT_FALSE(m.tls);
             EXPECT_EQ(m.queueMessages, 10000U);
         }},
        {"host = 10.0.0.5\nport = 8883\ntopic_prefix = lora/site1\nqos = 2\nuser = feed\npassword = s3cret\n"
         "client_id = logger-a\ntls = yes\ntls_ca_file = /etc/ca.pem\nqueue_messages = 50\n",
         [](const Settings::Mqtt& m) {
             EXPECT_EQ(m.port, 8883);
             EXPECT_EQ(m.topicPrefix, "lora/site1");
             EXPECT_EQ(m.qos, 2);
             EXPECT_EQ(m.user, "feed");
             EXPECT_EQ(m.password, "s3cret");
             EXPECT_EQ(m.clientId, "logger-a");
             EXPECT_TRUE(m.tls);
             EXPECT_EQ(m.tlsCaFile, "/etc/ca.pem");
             EXPECT_EQ(m.queueMessages, 50U);
         }},
        {"port = 1883\n", {}, "host is required"},
        {"host = b\nport = 0\n", {}, "port '0': must be a whole number from 1 to 65535"},
        {"host = b\nport = 70000\n", {}, "port '70000'"},
        {"host = b\nqos = 3\n", {}, "qos '3': must be 0, 1 or 2"},
        {"host = b\nqos = one\n", {}, "qos 'one'"},
        {"host = b\ntopic_prefix = site/#\n", {}, "topic_prefix 'site/#'"},
        {"host = b\ntopic_prefix = /site\n", {}, "no '/' at either end"},
        {"host = b\ntopic_prefix = site/\n", {}, "no '/' at either end"},
        {"host = b\npassword = x\n", {}, "password is set without a user"},
        {"host = b\ntls = maybe\n", {}, "Invalid yes/no value"},
        {"host = b\ntls_ca_file = /ca.pem\n", {}, "tls_ca_file is set but tls is not yes"},
        {"host = b\nqueue_messages = 0\n", {}, "queue_messages '0'"},
        {"host = b\nqueue_messages = -5\n", {}, "queue_messages '-5'"},
    };
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("quellmere-mqtt-settings-" + std::to_string(::getpid()) + ".ini");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const MqttCase& c = cases[i];
        SCOPED_TRACE(c.lines);
        const std::string section = "MQTT" + std::to_string(i);
        {
            std::ofstream out(file, std::ios::trunc);
            out << "[" << section << "]\n" << c.lines;
        }
        ASSERT_TRUE(ConfigFileHandler::loadConfig(file.string()));
        if (c.check) {
            const std::optional<Settings::Mqtt> mqtt = readMqttSettings(section);
            ASSERT_TRUE(mqtt.has_value());
            c.check(*mqtt);
        } else {
            try {
                readMqttSettings(section);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
            }
        }
    }
    std::filesystem::remove(file);
    // Without any of its keys there is no feed.
    EXPECT_FALSE(readMqttSettings("MQTT-absent").has_value());
}

}  // namespace

namespace {

// [Alerts] from a map of keys: defaults, lists and refusals with a message
// that names the key.
Settings::Alerts alertsOf(const std::map<std::string, std::string>& keys) {
    return parseAlerts([&keys](const std::string& key) -> std::optional<std::string> {
        const auto it = keys.find(key);
        if (it == keys.end()) return std::nullopt;
        return it->second;
    });
}

TEST(AlertSettings, DefaultsListsAndRefusals) {
    const Settings::Alerts defaults = alertsOf({});
    EXPECT_TRUE(defaults.webhooks.empty());
    EXPECT_EQ(defaults.gatewayQuietSeconds, 600);
    EXPECT_EQ(defaults.gatewayBackSeconds, 120);
    EXPECT_EQ(defaults.deviceSilentFactor, 2.0);
    EXPECT_EQ(defaults.deviceSilentMarginSeconds, 1800);
    EXPECT_EQ(defaults.checkSeconds, 10);
    EXPECT_TRUE(defaults.uplinksDropped);
    EXPECT_FALSE(defaults.newOperator);

    const Settings::Alerts a = alertsOf({{"webhook", " http://a.example/hook , https://b.example/x"},
                                         {"webhook_header", "Authorization: Bearer abc"},
                                         {"devices", "26011A2B, 2601"},
                                         {"device_silent_factor", "1.5"},
                                         {"crc_ratio", "0.25"},
                                         {"new_operator", "yes"}});
    EXPECT_EQ(a.webhooks, (std::vector<std::string>{"http://a.example/hook", "https://b.example/x"}));
    EXPECT_EQ(a.webhookHeader, "Authorization: Bearer abc");
    EXPECT_EQ(a.devices, (std::vector<std::string>{"26011a2b", "2601"}));
    EXPECT_EQ(a.deviceSilentFactor, 1.5);
    EXPECT_EQ(a.crcRatio, 0.25);
    EXPECT_TRUE(a.newOperator);
    EXPECT_EQ(alertsOf({{"crc_ratio", "0"}}).crcRatio, 0.0);

    const std::pair<std::map<std::string, std::string>, std::string> refused[] = {
        {{{"webhook", "ftp://x"}}, "webhook"},
        {{{"webhook_header", "no colon here"}}, "webhook_header"},
        {{{"gateway_quiet_seconds", "0"}}, "gateway_quiet_seconds"},
        {{{"gateway_quiet_seconds", "10m"}}, "gateway_quiet_seconds"},
        {{{"devices", "26011A2B9"}}, "devices"},
        {{{"devices", "2601xyz"}}, "devices"},
        {{{"device_silent_factor", "0.5"}}, "device_silent_factor"},
        {{{"journal_percent", "101"}}, "journal_percent"},
        {{{"crc_ratio", "1.5"}}, "crc_ratio"},
        {{{"check_seconds", ""}}, "check_seconds"},
        {{{"uplinks_dropped", "maybe"}}, "uplinks_dropped"},
    };
    for (const auto& [keys, named] : refused) {
        try {
            alertsOf(keys);
            ADD_FAILURE() << named << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
}

}  // namespace
