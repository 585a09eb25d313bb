// quellmere-bench-decode: nanoseconds per datagram of the per-datagram
// decoding path of Quellmere (message type, receive metadata, frame decoding,
// operator lookup) for a PUSH_DATA with one rxpk entry and one with eight.
// The single steps decode each entry as the single-entry datagram that
// holds it alone (the same 12-byte header and {"rxpk":[that entry]}); the
// program's own path, decodeDatagram, reads each entry in place.
// Every entry carries all numeric keys, so the conversions print nothing.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/uplink_decoder.h"
#include "base/log.h"
#include "link/netid.h"
#include "link/protocol.h"
#include "wire.h"

namespace {

// Device addresses spread over several operators' ranges.
constexpr std::uint32_t kDevAddrs[8] = {0x260B1234, 0x26011A2B, 0x00ABCDEF, 0x48000123,
                                        0xE0040001, 0xFC00AB01, 0x5A001122, 0x7E123456};
constexpr std::uint64_t kGatewayEui = 0x00800000A0001234;

// A PUSH_DATA datagram with `entries` complete rxpk entries (an unconfirmed
// data up with FPort and 12 payload bytes each), as a packet forwarder sends it.
std::string pushData(std::size_t entries) {
    std::vector<wire::RxpkEntry> rxpk;
    for (std::size_t i = 0; i < entries; ++i) {
        wire::DataFrame frame;
        frame.devAddr = kDevAddrs[i % 8];
        frame.fcnt = static_cast<std::uint16_t>(100 + i);
        for (std::uint8_t b = 0; b < 12; ++b) frame.payload.push_back(static_cast<std::uint8_t>(0xA0U + b * 7U));
        wire::RxpkEntry meta;
        meta.tmst += static_cast<std::uint32_t>(i);
        meta.chan = static_cast<int>(i % 8);
        meta.rssi = std::to_string(-57 - static_cast<int>(i));
        rxpk.push_back(wire::rxpk(wire::dataFrame(frame), meta));
    }
    const wire::Bytes d = wire::pushData(0x1234, kGatewayEui, rxpk);
    return std::string(d.begin(), d.end());
}

// The single-entry datagrams the program decodes for `datagram`; empty when
// its rxpk array cannot be split.
std::vector<std::string> singleEntryDatagrams(const std::string& datagram) {
    const std::string_view json = datagramJson(datagram.data(), datagram.size());
    const std::optional<RxpkEntries> split = splitRxpkEntries(json);
    if (!split) return {};
    std::vector<std::string> singles;
    for (const std::string_view entry : split->entries) {
        wire::entryDatagram(singles.emplace_back(), datagram, entry);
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
            if (mType != proto::kMessageTypeUnconfirmedUp && mType != proto::kMessageTypeConfirmedUp) return;
            const DecodedList rx = gatewayRxData(buffer, length);
            const DecodedList up = lorawanUplinkMessage(buffer, length);
            benchmark::DoNotOptimize(rx);
            benchmark::DoNotOptimize(getNetId(std::get<std::string>(up[UpDevAddr])));
        };
        if (!split) continue;
        for (const std::string_view entry : split->entries) {
            wire::entryDatagram(single, datagram, entry);
            decode(single.data(), single.size());
        }
    }
    finish(state, entries);
}

// The program's own path for one datagram: decodeDatagram reads every entry
// once and hands each uplink on (here: counted), at log level Error so that
// the console is not timed.
void BM_DecodeDatagram(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const std::string datagram = pushData(entries);
    const Reception receivedAt{"2026-12-17 00:00:00", 1797465600000000};
    std::size_t uplinks = 0;
    const UplinkSink count = [&](Uplink&& uplink) {
        benchmark::DoNotOptimize(uplink);
        ++uplinks;
    };
    setLogLevel(static_cast<int>(LogLevel::Error));
    for (auto _ : state) decodeDatagram(datagram.data(), datagram.size(), receivedAt, count);
    setLogLevel(static_cast<int>(LogLevel::Normal));
    if (uplinks != static_cast<std::size_t>(state.iterations()) * entries) {
        state.SkipWithError("not every entry gave an uplink");
        return;
    }
    finish(state, entries);
}

BENCHMARK(BM_MessageType)->Arg(1)->Arg(8);
BENCHMARK(BM_GatewayRxData)->Arg(1)->Arg(8);
BENCHMARK(BM_UplinkMessage)->Arg(1)->Arg(8);
BENCHMARK(BM_GetNetId)->Arg(1)->Arg(8);
BENCHMARK(BM_WholePath)->Arg(1)->Arg(8);
BENCHMARK(BM_DecodeDatagram)->Arg(1)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
