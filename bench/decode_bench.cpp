// quellmere-bench-decode: nanoseconds per datagram of the per-datagram
// decoding path of Quellmere (message type, receive metadata, frame decoding,
// operator lookup) for a PUSH_DATA with one rxpk entry and one with eight.
// The datagram is split with splitRxpkEntries and every entry is decoded as
// the single-entry datagram the program builds for it: the same 12-byte
// header and {"rxpk":[that entry]}.
// Every entry carries all numeric keys, so the conversions print nothing.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main.h"
#include "src/functions.h"

namespace {

std::string base64(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63U];
        out += kAlphabet[(v >> 12) & 63U];
        out += kAlphabet[(v >> 6) & 63U];
        out += kAlphabet[v & 63U];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kAlphabet[(v >> 18) & 63U];
        out += kAlphabet[(v >> 12) & 63U];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kAlphabet[(v >> 18) & 63U];
        out += kAlphabet[(v >> 12) & 63U];
        out += kAlphabet[(v >> 6) & 63U];
        out += '=';
    }
    return out;
}

// An unconfirmed data up frame: MHDR, DevAddr (LSB first), FCtrl, FCnt (LSB
// first), FPort, 12 payload bytes, MIC.
std::vector<std::uint8_t> dataFrame(std::uint32_t devAddr, std::uint16_t fcnt) {
    std::vector<std::uint8_t> f = {0x40};
    for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<std::uint8_t>(devAddr >> shift));
    f.push_back(0x00);
    f.push_back(static_cast<std::uint8_t>(fcnt & 0xFFU));
    f.push_back(static_cast<std::uint8_t>(fcnt >> 8));
    f.push_back(0x01);
    for (std::uint8_t b = 0; b < 12; ++b) f.push_back(static_cast<std::uint8_t>(0xA0U + b * 7U));
    for (std::uint8_t b = 0; b < 4; ++b) f.push_back(static_cast<std::uint8_t>(0x11U * (b + 1U)));
    return f;
}

// Device addresses spread over several operators' ranges.
constexpr std::uint32_t kDevAddrs[8] = {0x260B1234, 0x26011A2B, 0x00ABCDEF, 0x48000123,
                                        0xE0040001, 0xFC00AB01, 0x5A001122, 0x7E123456};

// A PUSH_DATA datagram with `entries` complete rxpk entries, as a packet
// forwarder sends it.
std::string pushData(std::size_t entries) {
    std::string d = {0x02, 0x12, 0x34, 0x00};
    const std::uint8_t eui[8] = {0x00, 0x80, 0x00, 0x00, 0xA0, 0x00, 0x12, 0x34};
    for (const std::uint8_t b : eui) d += static_cast<char>(b);
    d += R"({"rxpk":[)";
    for (std::size_t i = 0; i < entries; ++i) {
        const std::vector<std::uint8_t> frame = dataFrame(kDevAddrs[i % 8], static_cast<std::uint16_t>(100 + i));
        char entry[512];
        std::snprintf(entry, sizeof entry,
                      R"({"tmst":%u,"time":"2026-12-17T00:00:00.%06zuZ","chan":%zu,"rfch":0,"freq":868.%d00000,)"
                      R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7.5,"rssi":-%zu,)"
                      R"("size":%zu,"data":"%s"})",
                      3512348611U + static_cast<unsigned>(i), i * 1000, i % 8, 1 + static_cast<int>(i % 3) * 2,
                      57 + i, frame.size(), base64(frame).c_str());
        if (i != 0) d += ',';
        d += entry;
    }
    d += R"(],"stat":{"time":"2026-12-17 00:00:00 GMT","rxnb":1,"rxok":1,"rxfw":1,"ackr":100.0,"dwnb":0,"txnb":0}})";
    return d;
}

// The single-entry datagrams the program decodes for `datagram`; empty when
// its rxpk array cannot be split.
std::vector<std::string> singleEntryDatagrams(const std::string& datagram) {
    const std::string_view json = datagramJson(datagram.data(), datagram.size());
    const std::optional<RxpkEntries> split = splitRxpkEntries(json);
    if (!split) return {};
    std::vector<std::string> singles;
    for (const std::string_view entry : split->entries) {
        std::string single;
        buildEntryDatagram(single, datagram.data(), entry);
        singles.push_back(std::move(single));
    }
    return singles;
}

// Prepares the datagrams of a benchmark; false (with the reason reported)
// when the datagram would not be decoded entry by entry.
bool prepare(benchmark::State& state, std::vector<std::string>& singles) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    singles = singleEntryDatagrams(pushData(entries));
    if (singles.size() != entries) {
        state.SkipWithError("the rxpk array was not split into its entries");
        return false;
    }
    return true;
}

void finish(benchmark::State& state, std::size_t entries) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(entries));
    state.counters["entries"] = static_cast<double>(entries);
}

void BM_MessageType(benchmark::State& state) {
    std::vector<std::string> singles;
    if (!prepare(state, singles)) return;
    for (auto _ : state) {
        for (const std::string& d : singles) benchmark::DoNotOptimize(lorawanMessageType(d.data(), d.size()));
    }
    finish(state, singles.size());
}

void BM_GatewayRxData(benchmark::State& state) {
    std::vector<std::string> singles;
    if (!prepare(state, singles)) return;
    for (auto _ : state) {
        for (const std::string& d : singles) benchmark::DoNotOptimize(gatewayRxData(d.data(), d.size()));
    }
    finish(state, singles.size());
}

void BM_UplinkMessage(benchmark::State& state) {
    std::vector<std::string> singles;
    if (!prepare(state, singles)) return;
    for (auto _ : state) {
        for (const std::string& d : singles) benchmark::DoNotOptimize(lorawanUplinkMessage(d.data(), d.size()));
    }
    finish(state, singles.size());
}

void BM_GetNetId(benchmark::State& state) {
    std::vector<std::string> singles;
    if (!prepare(state, singles)) return;
    std::vector<std::string> addrs;
    for (const std::string& d : singles) {
        addrs.push_back(std::get<std::string>(lorawanUplinkMessage(d.data(), d.size())[UpDevAddr]));
    }
    for (auto _ : state) {
        for (const std::string& a : addrs) benchmark::DoNotOptimize(getNetId(a));
    }
    finish(state, addrs.size());
}

// The whole path of one datagram, as the program runs it before the database
// work: split (eight entries), then per entry type, metadata, frame, operator.
void BM_WholePath(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const std::string datagram = pushData(entries);
    if (singleEntryDatagrams(datagram).size() != entries) {
        state.SkipWithError("the rxpk array was not split into its entries");
        return;
    }
    std::string single;
    for (auto _ : state) {
        const std::string_view json = datagramJson(datagram.data(), datagram.size());
        const std::optional<RxpkEntries> split = splitRxpkEntries(json);
        const auto decode = [](const char* buffer, std::size_t length) {
            const int mType = lorawanMessageType(buffer, length);
            if (mType != 3 && mType != 5) return;
            const DecodedList rx = gatewayRxData(buffer, length);
            const DecodedList up = lorawanUplinkMessage(buffer, length);
            benchmark::DoNotOptimize(rx);
            benchmark::DoNotOptimize(getNetId(std::get<std::string>(up[UpDevAddr])));
        };
        if (!split) continue;
        for (const std::string_view entry : split->entries) {
            buildEntryDatagram(single, datagram.data(), entry);
            decode(single.data(), single.size());
        }
    }
    finish(state, entries);
}

BENCHMARK(BM_MessageType)->Arg(1)->Arg(8);
BENCHMARK(BM_GatewayRxData)->Arg(1)->Arg(8);
BENCHMARK(BM_UplinkMessage)->Arg(1)->Arg(8);
BENCHMARK(BM_GetNetId)->Arg(1)->Arg(8);
BENCHMARK(BM_WholePath)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
