#pragma once
// A compact row per device of devicelog (its address, last time heard,
// packets, signal, operator and gateway), counted, summed and sorted in
// memory: 32 bytes a device and 8 to 16 of its hash table (docs/dashboard.md, "The
// dashboard", for the measured figures), and a pass over a million of them a
// few milliseconds, where devicelog, indexed by address alone, takes seconds
// to scan for every page. Not thread-safe: DeviceIndex guards it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/local_time.h"
#include "web/dashboard_params.h"

namespace web {

// devicelog's times: Quellmere's clock (base/local_time.h).
using ::LocalSeconds;
using ::datetimeText;
using ::localNow;
using ::localSecondsOf;

class DeviceTable {
public:
    // A device's row as devicelog holds it.
    struct Row {
        std::string_view deviceAddr;  // 8 hex digits, any case
        std::string_view network;
        std::string_view gatewayEui;
        LocalSeconds lastHeard = 0;
        std::int64_t packets = 0;
        float rssi = 0.0F;
        float snr = 0.0F;
    };

    // Takes `row` in place of what the table holds for its device; false,
    // and nothing taken, when its address is not 8 hex digits (the program
    // writes no other).
    bool put(const Row& row);
    // The same for the device whose address, as a number, is `addr`
    // (row.deviceAddr is not read).
    void put(std::uint32_t addr, const Row& row);
    // Only the packets of `addr`'s device, when the table has it.
    void setPackets(std::uint32_t addr, std::int64_t packets);
    // An address of 8 hex digits as a number.
    static std::optional<std::uint32_t> addrOf(std::string_view deviceAddr);
    std::size_t size() const { return devices_.size(); }
    // The slots a lookup of `addr` reads until it finds the device or a free
    // slot (1: the first): the length of its probe chain.
    std::size_t probes(std::uint32_t addr) const;
    // Room for `devices` rows, so that they are not copied as the table
    // grows to them: reserved, not touched (no memory used until they come).
    // The hash table grows with the rows (freed before it is made anew).
    void reserve(std::size_t devices);

    // A read of devicelog into the table as it stands (no second table
    // beside it): from mark() on, every device put is marked; sweep()
    // removes the devices put before mark() and not since (no longer in
    // devicelog) and returns how many; unmark() ends a read without
    // removing any.
    void mark();
    std::size_t sweep();
    void unmark();

    struct Overview {
        std::int64_t devices = 0;
        std::int64_t activeHour = 0;
        std::int64_t activeDay = 0;
        std::int64_t activeWeek = 0;
        std::int64_t operators = 0;  // with at least one device
    };
    Overview overview(LocalSeconds now) const;

    struct Operator {
        std::string network;
        std::int64_t devices = 0;
        std::int64_t packets = 0;
        double rssiMean = 0;
        double snrMean = 0;
        LocalSeconds lastHeard = 0;
    };
    // Most devices first, then by name.
    std::vector<Operator> operators() const;

    // A page of the device list: the devices that pass every filter, in the
    // order of the sort key and, among equal keys, of the address, both
    // descending or both ascending; from the first after `after` (a key and
    // an address), `count` at most.
    struct Position {
        std::int64_t key = 0;
        std::uint32_t addr = 0;
    };
    struct Query {
        std::uint32_t prefix = 0;  // the first prefixDigits hex digits of the address
        int prefixDigits = 0;      // 0 to 8
        std::optional<std::string> network;
        std::optional<std::string> gateway;
        DeviceSort sort = DeviceSort::LastHeard;
        bool ascending = false;
        std::size_t count = 50;
        std::optional<Position> after;
    };
    std::vector<Position> list(const Query& query) const;

private:
    // 32 bytes a device.
    struct Device {
        std::uint32_t addr;
        std::uint32_t network;  // in names_
        std::uint32_t gateway;  // in names_
        std::int32_t packets;
        std::int32_t rssiCenti;  // the list sorts by RSSI to two decimals
        float rssi;
        float snr;
        std::uint32_t lastHeardLow;  // LocalSeconds, taken as unsigned 32 bits
    };
    static std::int64_t keyOf(const Device& device, DeviceSort sort);
    std::uint32_t nameId(std::string_view name);
    std::optional<std::uint32_t> findName(const std::string& name) const;

    // The position in devices_ of `addr`'s device, or of none: an open
    // addressing table of positions + 1 (0: free), at most half full.
    std::uint32_t* slotOf(std::uint32_t addr);
    // Where the probe chain of `addr` starts.
    std::size_t homeSlot(std::uint32_t addr) const;
    void growSlots();

    std::vector<Device> devices_;
    std::vector<std::uint32_t> slots_;
    std::vector<bool> marked_;  // by position in devices_, while a read marks
    // Looked up by a view of the name: only a new name is copied.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };
    std::vector<std::string> names_;  // operators and gateways
    std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> nameIds_;
};

// The cursor's text value of a list position's key, and back (nullopt when
// the text is not one the list gives).
std::string cursorValueText(DeviceSort sort, std::int64_t key);
std::optional<std::int64_t> cursorKey(DeviceSort sort, std::string_view text);

}  // namespace web
