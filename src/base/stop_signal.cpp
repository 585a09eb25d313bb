// The stop signals: their handler, and the one thread that takes them.
#include "base/stop_signal.h"

#include <pthread.h>

namespace {

std::atomic<bool> requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void onStopSignal(int) {
    requested.store(true);
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

std::atomic<bool>& stopRequested() {
    return requested;
}

void installStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

StopSignalWindow::StopSignalWindow() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, &previous_);
}

StopSignalWindow::~StopSignalWindow() {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}
