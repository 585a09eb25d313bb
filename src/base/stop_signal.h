#pragma once
// SIGTERM and SIGINT ask the program to stop. They are blocked in every thread
// but the one that waits for them: the main thread blocks them before it
// starts any other thread (which inherits the mask), and takes them only
// inside a StopSignalWindow, so that a signal always ends the wait of the
// receive loop (or of the prompt after a failed start-up) at once, never lands
// in a worker thread that does not look at it.

#include <atomic>
#include <csignal>

// Set by SIGTERM and SIGINT.
std::atomic<bool>& stopRequested();

// Installs the handlers (whatever the process inherited: a program started in
// the background by a shell inherits an ignored SIGINT) and blocks both
// signals in the calling thread. Call first thing in main.
void installStopSignals();

// While it lives, the calling thread takes SIGTERM and SIGINT: a signal
// pending from before is taken at once. The handlers are installed without
// SA_RESTART, so a signal ends a blocking system call of this thread.
class StopSignalWindow {
public:
    StopSignalWindow();
    ~StopSignalWindow();
    StopSignalWindow(const StopSignalWindow&) = delete;
    StopSignalWindow& operator=(const StopSignalWindow&) = delete;

private:
    sigset_t previous_{};
};
