// Writes the seed corpus of every fuzz target from the frames and datagrams
// of tools/wire, the builder the tests use:
//
//     quellmere-fuzz-corpus DIR
//
// fills DIR/datagram, DIR/json_value, DIR/base64, DIR/numbers, DIR/config,
// DIR/journal, DIR/dashboard_query, DIR/stat and DIR/history_values,
// one named file per seed, replacing files of the same name.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/journal.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using wire::Bytes;

constexpr std::uint64_t kGatewayEui = 0xAA0500FF100FB827ULL;
constexpr std::uint16_t kToken = 0x3A7C;

class CorpusWriter {
public:
    explicit CorpusWriter(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& target, const std::string& name, std::string_view bytes) {
        const fs::path dir = root_ / target;
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + (dir / name).string());
    }
    void add(const std::string& target, const std::string& name, const Bytes& bytes) {
        add(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }

private:
    fs::path root_;
};

wire::DataFrame uplinkFrame() {
    wire::DataFrame frame;
    frame.devAddr = 0x260B1234;
    frame.fcnt = 513;
    frame.fport = 10;
    frame.payload = {0xC1, 0xC2, 0xC3};
    frame.mic = {0xA1, 0xB2, 0xC3, 0xD4};
    return frame;
}

wire::RxpkEntry entryOf(const Bytes& frame) {
    return wire::rxpk(frame);
}

Bytes push(std::string_view json) {
    return wire::pushDataJson(kToken, kGatewayEui, json);
}

Bytes pushEntries(const std::vector<wire::RxpkEntry>& entries) {
    return wire::pushData(kToken, kGatewayEui, entries);
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void datagrams(CorpusWriter& out) {
    const std::string t = "datagram";
    const Bytes uplink = wire::dataFrame(uplinkFrame());
    out.add(t, "uplink-unconfirmed", pushEntries({entryOf(uplink)}));

    wire::DataFrame confirmed = uplinkFrame();
    confirmed.mhdr = proto::kMhdrConfirmedUp;
    confirmed.fcnt = 65535;
    out.add(t, "uplink-confirmed", pushEntries({entryOf(wire::dataFrame(confirmed))}));

    wire::DataFrame withFOpts = uplinkFrame();
    withFOpts.fctrl = 0x80;
    withFOpts.fopts = {0x02, 0x03, 0x04};
    out.add(t, "uplink-fopts", pushEntries({entryOf(wire::dataFrame(withFOpts))}));
    withFOpts.fopts.assign(15, 0x06);
    out.add(t, "uplink-fopts-15", pushEntries({entryOf(wire::dataFrame(withFOpts))}));

    wire::DataFrame noPort = uplinkFrame();
    noPort.fport.reset();
    noPort.payload.clear();
    out.add(t, "uplink-no-fport", pushEntries({entryOf(wire::dataFrame(noPort))}));

    Bytes cut = uplink;
    cut.resize(9);
    out.add(t, "uplink-9-bytes", pushEntries({entryOf(cut)}));

    wire::DataFrame large = uplinkFrame();
    large.devAddr = 0xFC00A812;
    large.payload.assign(51, 0x5A);
    wire::RxpkEntry slow = entryOf(wire::dataFrame(large));
    slow.datr = "SF12BW125";
    slow.lsnr = "-17.5";
    slow.rssi = "-121";
    slow.freq = "867.900000";
    out.add(t, "uplink-sf12-51-bytes", pushEntries({slow}));

    wire::DataFrame typeThree = uplinkFrame();
    typeThree.devAddr = 0xE0020001;
    wire::RxpkEntry fractional = entryOf(wire::dataFrame(typeThree));
    fractional.rssi = "-112.25";
    fractional.lsnr = "-7.75";
    fractional.time.reset();
    out.add(t, "uplink-fractional-signal", pushEntries({fractional}));

    out.add(t, "join-request", pushEntries({entryOf(wire::joinRequest({}))}));

    for (const auto& [name, mhdr] : {std::pair<const char*, std::uint8_t>{"downlink-unconfirmed", 0x60},
                                     {"proprietary", 0xE0}, {"rejoin-request", 0xC0}}) {
        wire::DataFrame frame = uplinkFrame();
        frame.mhdr = mhdr;
        out.add(t, name, pushEntries({entryOf(wire::dataFrame(frame))}));
    }

    wire::RxpkEntry crcFailed = entryOf(uplink);
    crcFailed.stat = proto::kStatCrcFailed;
    out.add(t, "crc-failed", pushEntries({crcFailed}));
    wire::RxpkEntry noCrc = entryOf(uplink);
    noCrc.stat = 0;
    out.add(t, "crc-none", pushEntries({noCrc}));

    const std::string status =
        R"("stat":{"time":"2024-05-01 10:00:00 GMT","lati":46.24,"long":3.2523,"alti":145,"rxnb":2,"rxok":2,)"
        R"("rxfw":2,"ackr":100.0,"dwnb":0,"txnb":0})";
    out.add(t, "status-only", push("{" + status + "}"));
    const std::string uplinkJson = wire::pushJson(std::vector{entryOf(uplink)});
    out.add(t, "uplink-and-status", push(uplinkJson.substr(0, uplinkJson.size() - 1) + "," + status + "}"));
    out.add(t, "status-then-uplink", push("{" + status + "," + uplinkJson.substr(1)));

    wire::RxpkEntry joinEntry = entryOf(wire::joinRequest({}));
    out.add(t, "bundle-mixed", pushEntries({entryOf(uplink), joinEntry, crcFailed}));
    std::vector<wire::RxpkEntry> many;
    for (std::uint32_t i = 0; i < 33; ++i) {
        wire::DataFrame frame = uplinkFrame();
        frame.devAddr = 0x26000000 + i;
        frame.fcnt = static_cast<std::uint16_t>(i);
        many.push_back(entryOf(wire::dataFrame(frame)));
    }
    out.add(t, "bundle-33", pushEntries(many));

    out.add(t, "pull-data", wire::pullData(kToken, kGatewayEui));
    Bytes headerStart = wire::header(kToken, proto::kPushData, kGatewayEui);
    headerStart.resize(proto::kAckSize);
    out.add(t, "header-4-bytes", headerStart);
    out.add(t, "tx-ack", wire::pushDataJson(kToken, kGatewayEui, R"({"txpk_ack":{"error":"NONE"}})"));
    out.add(t, "rxpk-empty", push(R"({"rxpk":[]})"));

    wire::RxpkEntry badBase64 = entryOf(uplink);
    badBase64.data = "QDQS-yYAAQIKwcLDobLD1A==";
    out.add(t, "data-not-base64", pushEntries({badBase64}));

    out.add(t, "nul-in-json", text(push(R"({"stat":{"rxnb":1}})")) + std::string(1, '\0') + uplinkJson);

    const std::string entry = wire::rxpkJson(entryOf(uplink));
    out.add(t, "blanks-around-entries", push("{\n  \"rxpk\": [\n    " + entry + " ,\n\t" + entry + "\n  ]\n}\n"));
    out.add(t, "rxpk-not-array", push(R"({"rxpk":{"data":"QDQSCyYAAQIKwcLDobLD1A=="}})"));
    out.add(t, "bundle-with-non-object", push(R"({"rxpk":[)" + entry + R"(,5]})"));
    out.add(t, "escaped-strings", push(R"({"rxpk":[{"time":"a\"],{\\","data":"QDQSCyYAAQIKwcLDobLD1A==",)"
                                       R"("rssi":-57,"lsnr":9.5,"stat":1}]})"));

    // A forwarder of the newer JSON layout: signal values per antenna in rsig.
    out.add(t, "rsig-antennas",
            push(R"({"rxpk":[{"jver":1,"tmst":3512348611,"chan":2,"rfch":0,"freq":868.1,"mid":8,"stat":1,)"
                 R"("modu":"LORA","datr":"SF7BW125","codr":"4/5","rssis":-60,"lsnr":9.5,"foff":-221,)"
                 R"("rssi":-57,"rsig":[{"ant":0,"chan":2,"rssic":-57,"lsnr":9.5,"etime":"x","foff":-221,)"
                 R"("ftstat":0,"ftver":1,"ftdelta":0},{"ant":1,"chan":2,"rssic":-60,"lsnr":8.0}],"size":16,)"
                 R"("data":"QDQSCyYAAQIKwcLDobLD1A=="}]})"));
    out.add(t, "fsk-entry", push(R"({"rxpk":[{"tmst":1,"chan":9,"rfch":1,"freq":868.8,"stat":1,"modu":"FSK",)"
                                 R"("datr":50000,"rssi":-75,"size":16,"data":"QDQSCyYAAQIKwcLDobLD1A=="}]})"));
    out.add(t, "version-1", wire::pushData(kToken, kGatewayEui, std::vector{entryOf(uplink)}, 1));
}

// A key of at most 255 bytes and the text searched, as the json_value target reads them.
std::string keyAndText(std::string_view key, std::string_view json) {
    return std::string(1, static_cast<char>(key.size())) + std::string(key) + std::string(json);
}

void jsonValues(CorpusWriter& out) {
    const std::string t = "json_value";
    const std::string json = wire::pushJson(std::vector{wire::rxpk(wire::dataFrame(uplinkFrame()))});
    for (const char* key : {"rxpk", "data", "rssi", "lsnr", "stat", "time", "tmst", "freq", "datr", "codr", "modu",
                            "size", "chan", "rfch"}) {
        out.add(t, std::string("key-") + key, keyAndText(key, json));
    }
    out.add(t, "nested-object", keyAndText("stat", R"({"stat":{"rxnb":1,"inner":{"a":[1,2]}},"rxpk":[]})"));
    out.add(t, "blank-value", keyAndText("rssi", "{\"rssi\" : \t -57 \n,\"lsnr\":9.5}"));
    out.add(t, "unterminated-string", keyAndText("time", R"({"time":"2024-05-01)"));
    out.add(t, "unterminated-array", keyAndText("rxpk", R"({"rxpk":[{"data":"QDQS"})"));
    out.add(t, "no-colon", keyAndText("rssi", R"({"rssi")"));
    out.add(t, "colon-at-end", keyAndText("rssi", R"({"rssi":)"));
    out.add(t, "bare-value-at-end", keyAndText("rssi", R"({"rssi":-57)"));
    out.add(t, "key-in-string", keyAndText("data", R"({"x":"\"data\":1","data":"QDQS"})"));
    out.add(t, "empty-key", keyAndText("", R"({"":"v"})"));
}

void base64Texts(CorpusWriter& out) {
    const std::string t = "base64";
    out.add(t, "uplink", wire::base64Encode(wire::dataFrame(uplinkFrame())));
    out.add(t, "join-request", wire::base64Encode(wire::joinRequest({})));
    Bytes every(256);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i);
    out.add(t, "every-byte", wire::base64Encode(every));
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"empty", ""}, {"pad-only", "="}, {"one-char", "A"}, {"two-chars", "QQ"}, {"two-pads", "QQ=="},
             {"three-chars", "QUI"}, {"one-pad", "QUI="}, {"four-chars", "QUJD"}, {"text-after-pad", "QQ==QUJD"},
             {"url-safe", "QDQS-yY_"}, {"blank", "QDQS yY"}, {"line-feed", "QDQS\nyY"}, {"alphabet-ends", "+/09az"}}) {
        out.add(t, name, std::string_view(value));
    }
}

void numbers(CorpusWriter& out) {
    const std::string t = "numbers";
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"rssi", "-57"},
             {"lsnr", "9.5"},
             {"freq", "868.100000"},
             {"negative-fraction", "-112.25"},
             {"int-max", "2147483647"},
             {"int-min", "-2147483648"},
             {"int-over", "2147483648"},
             {"int-under", "-2147483649"},
             {"long-digits", "000000000000000000000000000000123"},
             {"leading-space", " \t\n\v\f\r+42"},
             {"trailing-text", "-7.25dB"},
             {"exponent", "+1e3"},
             {"float-over", "1e39"},
             {"float-under", "1e-50"},
             {"hex-float", "0x1p4"},
             {"devaddr", "260b1234"},
             {"devaddr-prefixed", "0x260B1234"},
             {"devaddr-max", "ffffffff"},
             {"devaddr-over", "100000000"},
             {"prefix-only", "0x"},
             {"prefix-blank", "0x g"},
             {"sign-before-hex", "-1"},
             {"nan", "nan"},
             {"infinity", "-INFINITY"},
             {"empty", ""},
             {"letters", "abc"}}) {
        out.add(t, name, std::string_view(value));
    }
}

void configs(CorpusWriter& out) {
    const std::string t = "config";
    const std::string full =
        "[Database]\n"
        "; host name or address of the MariaDB/MySQL server\n"
        "host=127.0.0.1\n"
        "port=3306\n"
        "user=quellmere\n"
        "password=change-me\n"
        "dbname=quellmere\n"
        "\n"
        "[Application]\n"
        "# 0 Silent, 1 Error, 2 Normal, 3 Verbose\n"
        "loglevel=2\n";
    out.add(t, "full", full);
    std::string crlf;
    for (const char c : full) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    out.add(t, "crlf", crlf);
    out.add(t, "blanks-and-tabs", "  [Database]  \n\t host \t=\t db.example  \nport = 13306 \n");
    out.add(t, "no-section", "host=127.0.0.1\nport=3306\n");
    out.add(t, "empty-section", "[]\nhost=x\n[Database]\n");
    out.add(t, "equals-in-value", "[Database]\npassword=a=b==c\n=novalue\nkey-only\n");
    out.add(t, "empty-value", "[Database]\nport=\nhost=\n[Application]\nloglevel= \n");
    out.add(t, "port-out-of-range", "[Database]\nport=99999999999\n[Application]\nloglevel=-2147483649\n");
    out.add(t, "port-not-number", "[Database]\nport=abc\n[Application]\nloglevel=3x\n");
    out.add(t, "duplicates", "[Database]\nport=1\n[Application]\nloglevel=1\n[Database]\nport=2\nport=3\n");
    out.add(t, "no-final-line-end", "[Application]\nloglevel=0");
    out.add(t, "nul-byte", std::string("[Database]\nhost=a\0b\nport=1\0 2\n", 26));
    out.add(t, "bracket-lines", "[Database\nDatabase]\n[[Database]]\nport=5\n[ Database ]\nport=6\n");
}

void journals(CorpusWriter& out) {
    const std::string t = "journal";
    std::string file;
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
        JournalRecord record;
        record.seq = seq;
        if (seq == 3) {
            GatewayReport report;
            report.gateway_eui = "aa0500ff100fb827";
            report.datetime = "2026-12-17 10:00:03";
            report.receivedAtUs = 1797501603000000;
            report.address = "192.0.2.1:40123";
            report.protocolVersion = 2;
            report.crcFailed = 1;
            GatewayStatus& status = report.status.emplace();
            status.time = "2026-12-17 10:00:02";
            status.latitude = 52.1;
            status.longitude = 5.1;
            status.rxnb = 3;
            status.ackr = 100.0F;
            status.extras = R"({"temp":41.5})";
            record.item = report;
        } else {
            Uplink& u = record.item.emplace<Uplink>();
            u.datetime = "2026-12-17 10:00:0" + std::to_string(seq);
            u.device_addr = "260b1234";
            u.network = "The Things Network";
            u.fcnt = std::to_string(512 + seq);
            u.rssi = -57.0F;
            u.snr = 9.5F;
            u.gateway_eui = "aa0500ff100fb827";
            u.payload = seq == 2 ? "" : "c1c2c3";
            u.receivedAtUs = 1797501600000000 + static_cast<std::int64_t>(seq);
            u.datr = "SF7BW125";
            u.codr = "4/5";
            u.size = 16;
            u.freq = 868.1F;
        }
        journal_format::appendRecord(file, record);
        if (seq == 1) out.add(t, "one-record", file);
    }
    out.add(t, "uplinks-and-a-gateway-report", file);
    out.add(t, "torn-at-the-end", std::string_view(file).substr(0, file.size() - 7));
    std::string flipped = file;
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
    out.add(t, "damaged-in-the-middle", flipped);
    out.add(t, "header-only", std::string_view(file).substr(0, journal_format::kRecordHeaderSize));
}

void dashboardQueries(CorpusWriter& out) {
    const std::string t = "dashboard_query";
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"empty", ""},
             {"page", "limit=7&sort=packets&order=asc"},
             {"next-by-rssi", "sort=rssi&cursor=r_-117.25_638259764"},
             {"next-by-time", "cursor=l_20261217095958_638259764&limit=1"},
             {"filters", "prefix=26&network=KPN&gateway=B827EBFFFE000001"},
             {"hostile", "prefix=26'--&sort=rssi;DROP&cursor=r_1e9_1&limit=99999999999999999999"},
             {"traffic", "hours=720&by=gateway"},
             {"names", "device=260B1234&gateway=b827ebfffe00000a"},
             {"next-by-rssi-far", "sort=rssi&cursor=r_-21474836.48_638259764&limit=1"},
             {"gateways-by-seen", "sort=last_seen&cursor=s_20261217095958_b827ebfffe510000&prefix=B827&limit=1000"},
             {"gateways-by-eui", "sort=gateway_eui&order=asc&cursor=e_b827ebfffe510000"},
         }) {
        out.add(t, name, value);
    }
}

// Status reports as forwarders write them, and at the edges of what the
// columns hold: times at the ends of the DATETIME range and beyond, days the
// calendar lacks, extensions in and out of UTF-8 and of strict JSON.
void statusReports(CorpusWriter& out) {
    const std::string t = "stat";
    const auto stat = [](std::string_view members) { return "{\"stat\":{" + std::string(members) + "}}"; };
    const std::pair<const char*, std::string> seeds[] = {
        {"semtech", stat(R"("time":"2024-05-01 10:00:00 GMT","lati":52.12345,"long":5.54321,"alti":17,"rxnb":7,)"
                         R"("rxok":5,"rxfw":5,"ackr":100.0,"dwnb":1,"txnb":1,"temp":41.5,"pfrm":"IMST + Rpi")")},
        {"iso-offset", stat(R"("time":"2024-05-01T12:00:00.123456+02:00","lati":0,"long":0,"rxnb":"3","ackr":99.5)")},
        {"with-rxpk", "{\"rxpk\":[{\"data\":\"QDQSCyYAAQAB\"}],\"stat\":{\"time\":\"2024-05-01T10:00:00Z\"}}"},
        {"year-10000", stat(R"("time":"9999-12-31T23:59:59-14:00","rxnb":1)")},
        {"last-second", stat(R"("time":"9999-12-31 23:59:59 GMT")")},
        {"first-second", stat(R"("time":"1000-01-01 00:00:00 GMT")")},
        {"year-999", stat(R"("time":"1000-01-01T00:00:00+00:01")")},
        {"year-0", stat(R"("time":"0000-01-01 00:00:00 GMT")")},
        {"feb-30", stat(R"("time":"2024-02-30 10:00:00 GMT")")},
        {"leap-day", stat(R"("time":"2024-02-29T23:59:59.999Z")")},
        {"leap-second", stat(R"("time":"2016-12-31T23:59:60Z")")},
        {"bad-utf8", stat("\"temp\":41.5,\"name\":\"\xFF\xFE\",\"\xC0\xAF\":1")},
        {"surrogate", stat("\"a\":\"\xED\xA0\x80\",\"b\":\"\\ud800\",\"c\":\"\\ud83d\\ude00\"")},
        {"utf8", stat("\"city\":\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80\",\"n\":[1,{\"x\":null}]")},
        {"not-strict", stat("\"temp\":NaN,\"t2\":-inf,\"note\":\"a\x01z\",\"ok\":true")},
        {"position-edges", stat(R"("lati":-90,"long":180,"alti":99999.4,"ackr":0)")},
        {"off-globe", stat(R"("lati":90.0000001,"long":5,"alti":-1e300)")},
        {"big-numbers", stat(R"("rxnb":4294967295,"rxok":4294967296,"rxfw":1e999,"ackr":1e-400,"lati":1e-320,"long":1)")},
        {"long-extras", stat("\"pad\":\"" + std::string(4070, 'x') + "\",\"more\":1")},
    };
    for (const auto& [name, text] : seeds) out.add(t, name, text);
}

// The history's values: an uplink's reception values from outside, and a
// status report (fuzz/history_values.cpp gives the layout).
void historyValues(CorpusWriter& out) {
    const std::string t = "history_values";
    const auto seed = [](float rssi, float snr, float freq, std::int32_t size, std::uint32_t devAddr,
                         std::uint64_t eui, std::uint8_t effect, std::string_view datr, std::string_view codr,
                         std::string_view json) {
        std::string bytes;
        const auto put = [&bytes](const void* value, std::size_t n) {
            bytes.append(static_cast<const char*>(value), n);
        };
        put(&rssi, 4);
        put(&snr, 4);
        put(&freq, 4);
        put(&size, 4);
        for (int i = 3; i >= 0; --i) bytes += static_cast<char>(devAddr >> (8 * i));
        for (int i = 7; i >= 0; --i) bytes += static_cast<char>(eui >> (8 * i));
        bytes += static_cast<char>(effect);
        bytes.append(datr);
        bytes += '\0';
        bytes.append(codr);
        bytes += '\0';
        bytes.append(json);
        return bytes;
    };
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    out.add(t, "typical",
            seed(-57, 9.5F, 868.1F, 23, 0x26011234, 0xB827EBFFFE000001, 3, "SF7BW125", "4/5",
                 R"({"stat":{"time":"2024-05-01 10:00:00 GMT","lati":52.1,"long":5.5,"alti":17,"rxnb":7,"rxok":5,)"
                 R"("rxfw":5,"ackr":100.0,"dwnb":1,"txnb":1,"temp":41.5}})"));
    out.add(t, "longest-operator", seed(-120, -20, 923.3F, 51, 0xFC01B001, ~0ULL, 1, "SF12BW125", "4/8", "{}"));
    out.add(t, "not-finite", seed(kInf, kNaN, kInf, -5, 0, 0, 4, "SF12BW500", "4/6", R"({"stat":{"rxnb":1}})"));
    out.add(t, "at-the-ends",
            seed(3.4e38F, -3.4e38F, 1e12F, 2147483647, 0xE0020001, 0x0123456789ABCDEF, 5, "50000", "OFF",
                 "{\"stat\":{\"time\":\"9999-12-31T23:59:59-14:00\",\"vendor\":\"\xFF\xFE\",\"alti\":99999.4}}"));
    out.add(t, "fsk", seed(-90, 0, 868.8F, 20, 0x14000001, 0xB827EBFFFE000002, 2, "50000", "",
                           R"({"stat":{"ackr":99.5,"pfrm":"IMST+SX1301"}})"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    try {
        CorpusWriter out(argv[1]);
        datagrams(out);
        jsonValues(out);
        base64Texts(out);
        numbers(out);
        configs(out);
        journals(out);
        dashboardQueries(out);
        statusReports(out);
        historyValues(out);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
