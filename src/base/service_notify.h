#pragma once
// Talks to the service manager (systemd's sd_notify): READY=1 once the
// gateways are served, STOPPING=1 at the stop, and the watchdog's WATCHDOG=1.
// Outside a Type=notify service (no NOTIFY_SOCKET) every call does nothing.

#include <chrono>

void notifyReady();
void notifyStopping();

// The watchdog of the receive loop: when the service manager asks for one
// (WatchdogSec=, seen through sd_watchdog_enabled), feed() sends WATCHDOG=1,
// at most once per half of its interval. Fed only by the loop's own thread,
// once per turn, so a loop that stops turning stops the pings and the
// service manager restarts the program. The loop turns at least once a
// second while idle (DatagramReceiver::kMaxWait), so the interval must be
// more than that: a few seconds or more.
class ServiceWatchdog {
public:
    ServiceWatchdog();
    bool enabled() const { return interval_.count() > 0; }
    std::chrono::microseconds interval() const { return interval_; }
    void feed();

private:
    std::chrono::microseconds interval_{0};
    std::chrono::steady_clock::time_point last_{};
};
