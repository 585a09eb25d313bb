// The dashboard's in-memory rows of devicelog and the passes over them.
#include "web/device_table.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace web {
namespace {

// The digits of text[at, at + n) as a number; nullopt unless all are digits.
std::optional<unsigned> digitsAt(std::string_view text, std::size_t at, std::size_t n) {
    // The caller must have made sure that at + n lies within the text. from_chars takes no sign
    // for an unsigned number, and n = 0 fails as well.
    unsigned value = 0;
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, begin + n, value);
    if (error != std::errc() || end != begin + n) return std::nullopt;
    return value;
}

// `at` holds where year, month, day, hour, minute and second begin. The year takes 4 digits and
// the others 2, so the text must reach past the last field before this is called.
std::optional<LocalSeconds> fromFields(std::string_view text, const std::size_t (&at)[6]) {
    unsigned v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const auto d = digitsAt(text, at[i], i == 0 ? 4 : 2);
        if (!d) return std::nullopt;
        v[i] = *d;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
    return civilSeconds(v[0], v[1], v[2], v[3], v[4], v[5]);
}

// A value beyond 32 bits stops at the nearest bound instead of wrapping round to the other sign.
std::int32_t clampToInt32(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The list's RSSI key: hundredths of a dB, any float taken (devicelog keeps
// what a forwarder sent); beyond the 32 bits clamped, NaN the lowest.
std::int32_t rssiKey(float rssi) {
    if (std::isnan(rssi)) return INT32_MIN;
    // Clamped while still a double, infinities included, so that the cast below stays in range:
    // -87.5 gives -8750.
    const double centi = std::clamp(static_cast<double>(rssi) * 100.0, double{INT32_MIN}, double{INT32_MAX});
    return static_cast<std::int32_t>(std::llround(centi));
}

}  // namespace

std::size_t DeviceTable::homeSlot(std::uint32_t addr) const {
    // Fibonacci hashing: the slot is the high bits of the product, which
    // every bit of the address reaches, so that runs of neighbouring
    // addresses spread over the table and so do addresses that differ only in
    // their high bits (the low bits of the product depend on the address's
    // low bits alone: any sender could put its devices in one chain).
    const int bits = std::countr_zero(slots_.size());
    // The size must be a power of two and not 0. With 1024 slots, bits is 10 and the shift 54,
    // which leaves the top 10 bits: a slot from 0 to 1023.
    return static_cast<std::size_t>((addr * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

// Linear probing: gives the slot that holds addr, or the empty one where it belongs. A slot holds
// the device's index plus 1, 0 meaning empty. The search ends because put() keeps at least half
// the slots empty. The pointer is good only until growSlots().
std::uint32_t* DeviceTable::slotOf(std::uint32_t addr) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = homeSlot(addr);
    while (slots_[at] != 0 && devices_[slots_[at] - 1].addr != addr) at = (at + 1) & mask;
    return &slots_[at];
}

// Walks as slotOf() does and counts the slots looked at, the last one included: 1 means that the
// home slot settled it.
std::size_t DeviceTable::probes(std::uint32_t addr) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    std::size_t n = 1;
    for (std::size_t at = homeSlot(addr); slots_[at] != 0 && devices_[slots_[at] - 1].addr != addr; at = (at + 1) & mask) {
        ++n;
    }
    return n;
}

void DeviceTable::growSlots() {
    // The old slots go first: only the new ones are held meanwhile.
    const std::size_t size = std::max<std::size_t>(1024, slots_.size() * 2);
    slots_.clear();
    slots_.shrink_to_fit();
    slots_.assign(size, 0);
    // Devices keep their indices; only their slots change, since the home slot depends on the
    // table's size.
    for (std::size_t i = 0; i < devices_.size(); ++i) *slotOf(devices_[i].addr) = static_cast<std::uint32_t>(i + 1);
}

// Room for the devices only; the slots still double in put() as devices come.
void DeviceTable::reserve(std::size_t devices) {
    devices_.reserve(devices);
}

void DeviceTable::mark() {
    // One flag for each device held now. Devices added later have an index past the flags, which
    // sweep() takes as met.
    marked_.assign(devices_.size(), false);
}

void DeviceTable::unmark() {
    marked_.clear();
    marked_.shrink_to_fit();
}

std::size_t DeviceTable::sweep() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        // Kept: a device put() has met since mark(), or one added since. Without flags every
        // device is kept.
        if (i < marked_.size() && !marked_[i]) continue;
        // Packs the kept devices to the front in their old order; kept is at most i, so no device
        // is overwritten before it is looked at.
        devices_[kept++] = devices_[i];
    }
    const std::size_t removed = devices_.size() - kept;
    unmark();
    if (removed == 0) return 0;
    devices_.resize(kept);
    // Packing changed the indices, so every slot is filled anew. Emptying single slots would also
    // cut the probe chains that run through them.
    std::fill(slots_.begin(), slots_.end(), 0);
    for (std::size_t i = 0; i < devices_.size(); ++i) *slotOf(devices_[i].addr) = static_cast<std::uint32_t>(i + 1);
    return removed;
}

// An id is the name's index in names_. Operators and gateways share the ids, and sweep() leaves
// them as they are, so an id may have no device.
std::uint32_t DeviceTable::nameId(std::string_view name) {
    if (const auto at = nameIds_.find(name); at != nameIds_.end()) return at->second;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.emplace_back(name);
    nameIds_.emplace(names_.back(), id);
    return id;
}

// Unlike nameId() this adds nothing, so asking for an unknown name leaves the table unchanged.
std::optional<std::uint32_t> DeviceTable::findName(const std::string& name) const {
    const auto at = nameIds_.find(name);
    if (at == nameIds_.end()) return std::nullopt;
    return at->second;
}

std::optional<std::uint32_t> DeviceTable::addrOf(std::string_view deviceAddr) {
    std::uint32_t value = 0;
    const char* end = deviceAddr.data() + deviceAddr.size();
    const auto [at, error] = std::from_chars(deviceAddr.data(), end, value, 16);
    // Exactly 8 hex digits in either case: "0000abcd" gives 43981, while "abcd" and "0x00abcd"
    // give nullopt.
    if (deviceAddr.size() != 8 || error != std::errc() || at != end) return std::nullopt;
    return value;
}

bool DeviceTable::put(const Row& row) {
    const std::optional<std::uint32_t> addr = addrOf(row.deviceAddr);
    if (!addr) return false;
    put(*addr, row);
    return true;
}

void DeviceTable::put(std::uint32_t addr, const Row& row) {
    // Grown before slotOf(), whose pointer would not outlive it. With 1024 slots and 512 devices,
    // 513 * 2 = 1026 makes it 2048, even if addr turns out to be known.
    if ((devices_.size() + 1) * 2 > slots_.size()) growSlots();
    std::uint32_t* slot = slotOf(addr);
    if (*slot == 0) {
        devices_.push_back(Device{});
        *slot = static_cast<std::uint32_t>(devices_.size());
    } else if (*slot <= marked_.size()) {
        // Tells sweep() that this device was met. A device added after mark() has no flag to set.
        marked_[*slot - 1] = true;
    }
    Device& d = devices_[*slot - 1];
    d.addr = addr;
    d.network = nameId(row.network);
    d.gateway = nameId(row.gatewayEui);
    d.packets = clampToInt32(row.packets);
    d.rssi = row.rssi;
    d.snr = row.snr;
    d.rssiCenti = rssiKey(row.rssi);
    d.lastHeardLow = static_cast<std::uint32_t>(std::clamp<LocalSeconds>(row.lastHeard, 0, UINT32_MAX));
}

// An unknown address is passed over, as there is no row to count for. The device is not marked as
// met either: only put() does that.
void DeviceTable::setPackets(std::uint32_t addr, std::int64_t packets) {
    if (slots_.empty()) return;
    const std::uint32_t* slot = slotOf(addr);
    if (*slot != 0) devices_[*slot - 1].packets = clampToInt32(packets);
}

DeviceTable::Overview DeviceTable::overview(LocalSeconds now) const {
    Overview o;
    o.devices = static_cast<std::int64_t>(devices_.size());
    // Indexed by name id, so it has room for gateway names too; those stay false unless an
    // operator has the same name.
    std::vector<bool> seen(names_.size(), false);
    for (const Device& d : devices_) {
        const LocalSeconds heard = d.lastHeardLow;
        // The windows lie within each other: a device heard half an hour ago counts in all three.
        if (heard >= now - 3600) ++o.activeHour;
        if (heard >= now - 86400) ++o.activeDay;
        if (heard >= now - 7 * 86400) ++o.activeWeek;
        if (!seen[d.network]) {
            seen[d.network] = true;
            ++o.operators;
        }
    }
    return o;
}

std::vector<DeviceTable::Operator> DeviceTable::operators() const {
    struct Sums {
        std::int64_t devices = 0;
        std::int64_t packets = 0;
        double rssi = 0;
        double snr = 0;
        LocalSeconds lastHeard = 0;
    };
    std::vector<Sums> sums(names_.size());
    for (const Device& d : devices_) {
        Sums& s = sums[d.network];
        ++s.devices;
        s.packets += d.packets;
        s.rssi += d.rssi;
        s.snr += d.snr;
        s.lastHeard = std::max<LocalSeconds>(s.lastHeard, d.lastHeardLow);
    }
    std::vector<Operator> out;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sums& s = sums[i];
        // Ids of gateways, or of operators whose devices are gone, have no sums; skipping them
        // also keeps n from being 0 below.
        if (s.devices == 0) continue;
        const auto n = static_cast<double>(s.devices);
        // Rounded as the table's ROUND(AVG(...), 2) would.
        out.push_back(Operator{names_[i], s.devices, s.packets, std::round(s.rssi / n * 100.0) / 100.0,
                               std::round(s.snr / n * 100.0) / 100.0, s.lastHeard});
    }
    std::sort(out.begin(), out.end(), [](const Operator& a, const Operator& b) {
        // Names differ between entries, so equal device counts still give one fixed order.
        return a.devices != b.devices ? a.devices > b.devices : a.network < b.network;
    });
    return out;
}

std::int64_t DeviceTable::keyOf(const Device& device, DeviceSort sort) {
    switch (sort) {
    case DeviceSort::LastHeard: return device.lastHeardLow;
    case DeviceSort::Packets: return device.packets;
    case DeviceSort::Rssi: return device.rssiCenti;
    }
    return device.lastHeardLow;
}

std::vector<DeviceTable::Position> DeviceTable::list(const Query& query) const {
    std::optional<std::uint32_t> network;
    std::optional<std::uint32_t> gateway;
    // Looks the name up and stores its id in one step. A name the table has not met can match no
    // device, so the list is empty.
    if (query.network && !(network = findName(*query.network))) return {};
    if (query.gateway && !(gateway = findName(*query.gateway))) return {};
    // Two prefix digits give a shift of 24, which leaves the address's first two hex digits to
    // compare with query.prefix. No digits give 32, too far for a 32-bit shift, so the test below
    // is skipped then.
    const int shift = 32 - 4 * std::clamp(query.prefixDigits, 0, 8);
    const bool ascending = query.ascending;
    // `a` comes before `b` in the list.
    const auto before = [ascending](const Position& a, const Position& b) {
        // The address breaks ties in the same direction. As each address is in the table once, no
        // two devices share a position and pages neither repeat nor skip one among equal keys.
        if (a.key != b.key) return ascending ? a.key < b.key : a.key > b.key;
        return ascending ? a.addr < b.addr : a.addr > b.addr;
    };
    // The first `count` in list order, kept as a heap whose top is the last
    // of them: a device that does not come before it is passed over.
    std::vector<Position> kept;
    // With a count of 0 the loop would look at the front of an empty heap.
    if (query.count == 0) return kept;
    kept.reserve(query.count + 1);
    for (const Device& d : devices_) {
        if (shift < 32 && (d.addr >> shift) != query.prefix) continue;
        if (network && d.network != *network) continue;
        if (gateway && d.gateway != *gateway) continue;
        const Position p{keyOf(d, query.sort), d.addr};
        // Leaves out the cursor's position and all before it. The device it came from need not be
        // there any more.
        if (query.after && !before(*query.after, p)) continue;
        if (kept.size() == query.count) {
            if (!before(p, kept.front())) continue;
            // Moves the last of the kept to the back, where p replaces it; push_heap below
            // restores the heap. With count 2, packets descending and 5, 9, 7 coming in, 7
            // replaces 5 and the list is 9, 7.
            std::pop_heap(kept.begin(), kept.end(), before);
            kept.back() = p;
        } else {
            kept.push_back(p);
        }
        std::push_heap(kept.begin(), kept.end(), before);
    }
    std::sort_heap(kept.begin(), kept.end(), before);
    return kept;
}

// The reverse of cursorKey(): the text must read back as the same key, or the next page would
// begin elsewhere.
std::string cursorValueText(DeviceSort sort, std::int64_t key) {
    switch (sort) {
    case DeviceSort::LastHeard: {
        std::string text = datetimeText(key);  // "YYYY-MM-DD HH:MM:SS" -> "YYYYMMDDHHMMSS"
        std::erase_if(text, [](char c) { return c < '0' || c > '9'; });
        return text;
    }
    case DeviceSort::Packets: return std::to_string(key);
    case DeviceSort::Rssi: {
        // The sign is written apart because -50 / 100 is 0 and would lose it: -50 becomes "-0.50",
        // -8750 becomes "-87.50".
        const std::int64_t magnitude = key < 0 ? -key : key;
        char text[32];
        std::snprintf(text, sizeof text, "%s%lld.%02lld", key < 0 ? "-" : "", static_cast<long long>(magnitude / 100),
                      static_cast<long long>(magnitude % 100));
        return text;
    }
    }
    return std::to_string(key);
}

std::optional<std::int64_t> cursorKey(DeviceSort sort, std::string_view text) {
    switch (sort) {
    case DeviceSort::LastHeard:
        // fromFields() reads at fixed places up to the 14th character, so the length is checked
        // first.
        if (text.size() != 14) return std::nullopt;
        return fromFields(text, {0, 4, 6, 8, 10, 12});
    case DeviceSort::Packets: {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
        return value;
    }
    case DeviceSort::Rssi: {
        const bool negative = text.starts_with('-');
        if (negative) text.remove_prefix(1);
        const std::size_t dot = text.find('.');
        const std::string_view whole = text.substr(0, dot);
        std::string fraction(dot == std::string_view::npos ? "" : text.substr(dot + 1));
        if (whole.empty() || whole.size() > kRssiCursorDigits || fraction.size() > 2) return std::nullopt;
        // A short fraction is filled up with zeros: "-87.5" has "5", which becomes "50", so the
        // key is -(87 * 100 + 50) = -8750. "87" gives 8700.
        fraction.resize(2, '0');
        const auto w = digitsAt(whole, 0, whole.size());
        const auto f = digitsAt(fraction, 0, 2);
        // digitsAt() takes no sign, so a second minus, as in "--5", ends here.
        if (!w || !f) return std::nullopt;
        const std::int64_t centi = static_cast<std::int64_t>(*w) * 100 + *f;
        return negative ? -centi : centi;
    }
    }
    return std::nullopt;
}

}  // namespace web
