// Handing stored uplinks to the live streams without ever waiting for one.
#include "web/live_feed.h"

#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

namespace web {
namespace {

std::string localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A float as JSON with one decimal more than gateways report, so that
// -57.3F shows as -57.3 and not -57.29999923706055.
double rounded(float value, double scale) {
    return std::round(static_cast<double>(value) * scale) / scale;
}

}  // namespace

std::string LiveFeed::eventJson(const Uplink& uplink, const std::string& storedAt) {
    nlohmann::ordered_json j;
    j["stored_at"] = storedAt;
    j["received_at"] = uplink.datetime;
    j["device_addr"] = uplink.device_addr;
    j["network"] = uplink.network;
    j["gateway_eui"] = uplink.gateway_eui;
    j["rssi"] = rounded(uplink.rssi, 100);
    j["snr"] = rounded(uplink.snr, 100);
    j["datarate"] = uplink.datr.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(uplink.datr);
    j["frequency_mhz"] = uplink.freq > 0 ? nlohmann::ordered_json(rounded(uplink.freq, 10000)) : nullptr;
    try {
        j["fcnt"] = std::stoll(uplink.fcnt);
    } catch (const std::exception&) {
        j["fcnt"] = nullptr;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LiveFeed::Subscriber::offer(const std::string& event) {
    {
        const std::lock_guard lock(mutex_);
        if (events_.size() >= kBufferEvents) {
            events_.pop_front();
            ++dropped_;
        }
        events_.push_back(event);
    }
    ready_.notify_one();
}

std::vector<std::string> LiveFeed::Subscriber::take(std::chrono::milliseconds wait, std::uint64_t& dropped) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [this] { return !events_.empty() || dropped_ > 0; });
    std::vector<std::string> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
    dropped = dropped_;
    dropped_ = 0;
    return out;
}

std::shared_ptr<LiveFeed::Subscriber> LiveFeed::subscribe(Filter filter) {
    auto subscriber = std::make_shared<Subscriber>(std::move(filter));
    const std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
    return subscriber;
}

std::size_t LiveFeed::subscribers() {
    const std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [](const std::weak_ptr<Subscriber>& s) { return s.expired(); });
    return subscribers_.size();
}

void LiveFeed::publish(std::span<const Uplink> uplinks) {
    std::vector<std::shared_ptr<Subscriber>> live;
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(subscribers_, [](const std::weak_ptr<Subscriber>& s) { return s.expired(); });
        if (subscribers_.empty()) return;
        for (const auto& weak : subscribers_) {
            if (auto s = weak.lock()) live.push_back(std::move(s));
        }
    }
    const std::string storedAt = localNow();
    for (const Uplink& uplink : uplinks) {
        const std::string event = eventJson(uplink, storedAt);
        for (const auto& s : live) {
            if (s->filter_.network && *s->filter_.network != uplink.network) continue;
            if (s->filter_.gateway && *s->filter_.gateway != uplink.gateway_eui) continue;
            s->offer(event);
        }
    }
}

}  // namespace web
