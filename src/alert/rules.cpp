// The alert rules' state machines.
#include "alert/rules.h"

#include <algorithm>
#include <cmath>

namespace alert {
namespace {

Event made(std::string kind, std::string subject, std::string state, std::string episode, LocalSeconds now,
           std::string text, nlohmann::json details = nlohmann::json::object()) {
    Event e;
    e.kind = std::move(kind);
    e.subject = std::move(subject);
    e.state = std::move(state);
    e.episode = std::move(episode);
    e.at = now;
    e.text = std::move(text);
    e.details = std::move(details);
    return e;
}

std::string secondsText(std::int64_t seconds) {
    return std::to_string(seconds) + " s";
}

// A day: what a silence may exceed its limit by, when first observed, and
// still raise an alert.
constexpr std::int64_t kStaleSeconds = 86400;

}  // namespace

// The seeded entry makes the first observe() find the gateway known, so the rule for silences of
// over a day does not drop it. An episode that cannot be read gives 0, which any later last_seen
// exceeds.
void GatewayRule::seedQuiet(const std::string& eui, const std::string& episode) {
    Gateway& g = gateways_[eui];
    g.state = State::Quiet;
    g.episode = episode;
    g.quietSeen = localSecondsOf(episode).value_or(0);
}

// A returning gateway still counts as quiet, since its back event is not out yet. find is used
// because operator[] would add the gateway, and observe() would then no longer take its next
// observation for the first.
bool GatewayRule::isQuiet(const std::string& eui) const {
    const auto it = gateways_.find(eui);
    return it != gateways_.end() && it->second.state != State::Up;
}

void GatewayRule::observe(const std::string& eui, LocalSeconds lastSeen, LocalSeconds now, Events& out) {
    const auto [it, added] = gateways_.try_emplace(eui);
    Gateway& g = it->second;
    const std::int64_t silence = secondsAgo(lastSeen, now);
    // With the default quiet of 600 s this applies from 87000 s on. Erasing the entry makes the
    // next observation a first one again, so the gateway is passed over at each poll until it is
    // heard, and then starts as Up.
    if (added && silence >= options_.quiet + kStaleSeconds) {
        // Unheard for longer than a day past the limit: no news, and no
        // back either when it returns.
        gateways_.erase(it);
        return;
    }
    switch (g.state) {
        case State::Up:
            if (silence >= options_.quiet) {
                g.state = State::Quiet;
                // The episode is fixed here and kept through Returning, so that the back event
                // carries the same one as its quiet event, however often the return is broken off.
                g.episode = datetimeText(lastSeen);
                g.quietSeen = lastSeen;
                out.push_back(made("gateway", eui, "quiet", g.episode, now,
                                   "Gateway " + eui + " is quiet: not heard since " + g.episode + " (" +
                                       secondsText(silence) + ")",
                                   {{"last_seen", g.episode}, {"silent_seconds", silence},
                                    {"quiet_seconds", options_.quiet}}));
            }
            return;
        case State::Quiet:
            // A return needs both a last_seen newer than the one found too old and one that is
            // recent now. A single newer but already old last_seen leaves the gateway quiet.
            if (lastSeen <= g.quietSeen || silence > options_.gap) return;
            g.state = State::Returning;
            g.returnFrom = lastSeen;
            break;
        case State::Returning:
            if (silence > options_.gap) {
                // A gap in the return: quiet still, the same episode.
                g.state = State::Quiet;
                // Moving `quietSeen` up makes the next return start from a last_seen newer than
                // the one at which this return broke off.
                g.quietSeen = lastSeen;
                return;
            }
            break;
    }
    // Reached only while returning. The time is measured between last_seen values, not poll times:
    // with `back` at 120 and a return from 1000, the gateway is up once its last_seen is 1120 or
    // later.
    if (lastSeen - g.returnFrom >= options_.back) {
        g.state = State::Up;
        out.push_back(made("gateway", eui, "back", g.episode, now,
                           "Gateway " + eui + " is back: heard again since " + datetimeText(g.returnFrom),
                           {{"last_seen", datetimeText(lastSeen)},
                            {"quiet_since", g.episode},
                            {"back_since", datetimeText(g.returnFrom)}}));
    }
}

// Marking the device as seen at the episode's time lets observe() compare its first poll with that
// time: a later uplink raises the back event, with this episode, and an unchanged one raises
// nothing.
void DeviceRule::seedSilent(const std::string& addr, const std::string& episode) {
    Device& d = devices_[addr];
    d.silent = true;
    d.episode = episode;
    d.seen = true;
    d.lastHeard = localSecondsOf(episode).value_or(0);
}

void DeviceRule::learnDays(const std::string& addr, std::uint64_t uplinks, std::uint64_t days) {
    // Without uplinks or days there is no figure to learn, and zero uplinks would divide by zero.
    // As an example, 48 uplinks over 2 days give 172800 / 48 = 3600 s.
    if (uplinks == 0 || days == 0) return;
    Device& d = devices_[addr];
    const double fromDays = 86400.0 * static_cast<double>(days) / static_cast<double>(uplinks);
    // The days' figure is the broader one: it replaces what polls learned.
    d.interval = fromDays;
}

std::optional<std::int64_t> DeviceRule::limitOf(const Device& d) const {
    std::optional<std::int64_t> limit;
    if (d.interval) {
        // With factor 2 and margin 1800, a usual interval of 600 s gives a limit of 3000 s. A
        // fixed limit of 2400 would then win below, and one of 4000 would not.
        limit = static_cast<std::int64_t>(std::llround(options_.factor * *d.interval)) + options_.margin;
    }
    if (options_.fixedLimit > 0) limit = limit ? std::min(*limit, options_.fixedLimit) : options_.fixedLimit;
    return limit;
}

std::optional<std::int64_t> DeviceRule::limit(const std::string& addr) const {
    const auto it = devices_.find(addr);
    // A device not observed or seeded yet has no interval, so only the fixed limit can apply. It
    // is not added to the map by asking.
    if (it == devices_.end()) return options_.fixedLimit > 0 ? std::optional(options_.fixedLimit) : std::nullopt;
    return limitOf(it->second);
}

std::optional<double> DeviceRule::interval(const std::string& addr) const {
    const auto it = devices_.find(addr);
    return it == devices_.end() ? std::nullopt : it->second.interval;
}

void DeviceRule::observe(const std::string& addr, LocalSeconds lastHeard, std::uint64_t packets, LocalSeconds now,
                         Events& out) {
    Device& d = devices_[addr];
    const bool first = !d.seen;
    // This block must run before the stored time and counter are overwritten below, as the sample
    // is the difference between the old and the new values.
    if (d.seen && lastHeard > d.lastHeard) {
        // Heard since the last observation: a sample of its interval, the
        // time over the frames counted meanwhile.
        if (packets > d.packets) {
            const double sample =
                static_cast<double>(lastHeard - d.lastHeard) / static_cast<double>(packets - d.packets);
            // A moving average, so that one odd gap shifts the interval by only a quarter of the
            // difference: 600 s and a sample of 1000 s give 700 s. The first sample is taken as it
            // is.
            d.interval = d.interval ? 0.75 * *d.interval + 0.25 * sample : sample;
        }
        if (d.silent) {
            d.silent = false;
            out.push_back(backEvent(addr, d, lastHeard, now));
        }
    }
    if (first || lastHeard > d.lastHeard || packets != d.packets) {
        // The time never moves backwards, even when an older one is reported; the counter is taken
        // as reported.
        d.lastHeard = std::max(d.lastHeard, lastHeard);
        d.packets = packets;
    }
    d.seen = true;
    // The silence has its event already; the next one can only be the back event above.
    if (d.silent) return;
    const std::optional<std::int64_t> limit = limitOf(d);
    if (!limit) return;
    const std::int64_t silence = secondsAgo(d.lastHeard, now);
    if (silence < *limit || (first && silence >= *limit + kStaleSeconds)) return;
    d.silent = true;
    d.episode = datetimeText(d.lastHeard);
    nlohmann::json details{{"last_heard", d.episode}, {"silent_seconds", silence}, {"limit_seconds", *limit}};
    // Present only when an interval is known; a device judged by the fixed limit alone has none to
    // report.
    if (d.interval) details["usual_interval_seconds"] = std::llround(*d.interval);
    out.push_back(made("device", addr, "silent", d.episode, now,
                       "Device " + addr + " is silent: no uplink since " + d.episode + " (" + secondsText(silence) +
                           ", limit " + secondsText(*limit) + ")",
                       std::move(details)));
}

Event DeviceRule::backEvent(const std::string& addr, const Device& d, LocalSeconds lastHeard, LocalSeconds now) {
    return made("device", addr, "back", d.episode, now,
                "Device " + addr + " is back: heard at " + datetimeText(lastHeard),
                {{"last_heard", datetimeText(lastHeard)}, {"silent_since", d.episode}});
}

void DatabaseRule::observe(bool reachable, LocalSeconds now, Events& out) {
    if (reachable) {
        // Any success ends the run of failures, so short outages do not add up to the limit.
        failingSince_.reset();
        if (!down_) return;
        down_ = false;
        out.push_back(made("database", instance_, "up", episode_, now,
                           "Instance " + instance_ + " reaches the database again", {{"down_since", episode_}}));
        return;
    }
    if (!failingSince_) failingSince_ = now;
    // With a limit of 60, a first failure at 1000 and looks at 1030 and 1060, the event comes at
    // 1060. After seedDown() `down_` is set already, so failures raise nothing and the seeded
    // episode is kept.
    if (down_ || now - *failingSince_ < limit_) return;
    down_ = true;
    // The episode is the first failure's time, not the time at which the limit was reached.
    episode_ = datetimeText(*failingSince_);
    out.push_back(made("database", instance_, "down", episode_, now,
                       "Instance " + instance_ + " cannot reach the database since " + episode_,
                       {{"down_since", episode_}, {"limit_seconds", limit_}}));
}

void JournalRule::observe(std::uint64_t bytes, std::uint64_t limitBytes, LocalSeconds now, Events& out) {
    // A limit of 0 has no share to compute and would divide by zero; the state stays as it is.
    if (limitBytes == 0) return;
    const double percent = 100.0 * static_cast<double>(bytes) / static_cast<double>(limitBytes);
    const nlohmann::json details{{"bytes", bytes}, {"limit_bytes", limitBytes}, {"percent", std::round(percent)},
                                 {"alert_percent", percent_}};
    // The two thresholds keep a share that hovers at the limit from raising an event at each look.
    // With `percent_` at 80 it goes high at 80 and normal below 72; at 75 nothing changes in
    // either state.
    if (!high_ && percent >= percent_) {
        high_ = true;
        episode_ = datetimeText(now);
        out.push_back(made("journal", instance_, "high", episode_, now,
                           "Instance " + instance_ + ": the journal holds " + std::to_string(std::lround(percent)) +
                               " % of its limit",
                           details));
    } else if (high_ && percent < 0.9 * percent_) {
        high_ = false;
        out.push_back(made("journal", instance_, "normal", episode_, now,
                           "Instance " + instance_ + ": the journal is back to " +
                               std::to_string(std::lround(percent)) + " % of its limit",
                           details));
    }
}

void DropRule::observe(std::uint64_t total, LocalSeconds now, Events& out) {
    // The previous total is copied first, because `last_` takes the new one on every path, the
    // first observation included.
    const std::optional<std::uint64_t> last = last_;
    last_ = total;
    if (!last) return;  // drops before the first observation are the start's, not news
    // A total lower than the last, as after a counter restart, is no drop: it only becomes the new
    // base. For totals of 5 and then 8, the drop is 3.
    if (total > *last) {
        dropped_ += total - *last;
        lastDrop_ = now;
        // While high, further drops raise no event; they add to `dropped_` and start the calm
        // period again through `lastDrop_`.
        if (high_) return;
        high_ = true;
        episode_ = datetimeText(now);
        out.push_back(made("uplinks_dropped", instance_, "high", episode_, now,
                           "Instance " + instance_ + " dropped " + std::to_string(total - *last) + " uplinks",
                           {{"dropped", total - *last}, {"dropped_total", total}}));
        return;
    }
    // With `calm_` at 600 and a last drop at 1000, the normal event comes at the first observation
    // from 1600 on.
    if (high_ && now - lastDrop_ >= calm_) {
        high_ = false;
        out.push_back(made("uplinks_dropped", instance_, "normal", episode_, now,
                           "Instance " + instance_ + " drops no more uplinks (" + std::to_string(dropped_) +
                               " dropped since " + episode_ + ")",
                           {{"dropped", dropped_}, {"dropped_total", total}}));
        // Reset after the event has reported the sum, so the next episode counts from zero.
        dropped_ = 0;
    }
}

void CrcRule::observe(const std::string& eui, std::uint64_t crcFailed, std::uint64_t entries, LocalSeconds now,
                      Events& out) {
    Gateway& g = gateways_[eui];
    // The first totals, or totals that went down, only set a new base, since the unsigned
    // differences below would wrap. `high` is left alone, so a seeded gateway stays high until an
    // interval can be judged.
    if (!g.counted || crcFailed < g.crcFailed || entries < g.entries) {
        g.counted = true;
        g.crcFailed = crcFailed;
        g.entries = entries;
        return;
    }
    const std::uint64_t failed = crcFailed - g.crcFailed;
    const std::uint64_t all = entries - g.entries;
    // The base is not moved on this return, so small intervals add up: with a minimum of 10, 4
    // entries and then 7 more are judged together as 11.
    if (all < minEntries_) return;  // too few to tell; the interval goes on
    g.crcFailed = crcFailed;
    g.entries = entries;
    const double ratio = static_cast<double>(failed) / static_cast<double>(all);
    const nlohmann::json details{{"crc_failed", failed}, {"entries", all}, {"ratio", ratio}, {"limit", ratio_}};
    if (!g.high && ratio > ratio_) {
        g.high = true;
        g.episode = datetimeText(now);
        out.push_back(made("gateway_crc", eui, "high", g.episode, now,
                           "Gateway " + eui + ": " + std::to_string(std::lround(ratio * 100)) +
                               " % of its entries failed their CRC",
                           details));
    } else if (g.high && ratio <= ratio_) {
        g.high = false;
        out.push_back(normalEvent(eui, g, ratio, details, now));
    }
}

Event CrcRule::normalEvent(const std::string& eui, const Gateway& g, double ratio, const nlohmann::json& details,
                           LocalSeconds now) {
    return made("gateway_crc", eui, "normal", g.episode, now,
                "Gateway " + eui + ": CRC failures back to " + std::to_string(std::lround(ratio * 100)) + " %",
                details);
}

void OperatorRule::observe(const std::set<std::string>& names, LocalSeconds now, Events& out) {
    for (const std::string& name : names) {
        // The insert stands before the test of `started_` because it must also run on the first
        // observation, which learns the names without raising events.
        if (known_.insert(name).second && started_) {
            out.push_back(made("operator", name, "new", "", now, "A new operator is heard: " + name,
                               {{"operator", name}}));
        }
    }
    // Set even if the first observation had no names; each operator heard after that is new.
    started_ = true;
}

}  // namespace alert
