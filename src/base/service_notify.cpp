// sd_notify calls of the program's life: ready, stopping, and the watchdog.
#include "base/service_notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

void notifyReady() {
    sd_notify(0, "READY=1");
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1");
}

ServiceWatchdog::ServiceWatchdog() {
    std::uint64_t usec = 0;
    // Positive only when WATCHDOG_USEC is set and WATCHDOG_PID, if set, is
    // this process.
    if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec);
}

void ServiceWatchdog::feed() {
    if (!enabled()) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{} && now - last_ < interval_ / 2) return;
    last_ = now;
    sd_notify(0, "WATCHDOG=1");
}
