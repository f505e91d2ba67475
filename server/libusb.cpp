#include "server/libusb.h"

#include <atomic>
#include <libusb.h>
#include <pthread.h>

#include "server/srvglobals.h"

namespace {

pthread_t thread;
std::atomic<bool> running{false};
bool thread_started;

constexpr long WAKE_LIMIT_S = 2;

// One poll() per pass: libusb waits on its descriptors (device nodes, its
// event and timer descriptors) and runs the completions itself. Stopping
// interrupts the wait through libusb's own event descriptor, which stays
// signalled until handled, so a stop between the check and the wait is not
// missed.
void *lusb_thread_main(void *)
{
    while (running.load(std::memory_order_acquire)) {
        timeval wait = {WAKE_LIMIT_S, 0};
        const int r = libusb_handle_events_timeout_completed(nullptr, &wait, nullptr);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT)
            log_debug(&usblgr, "event handling: %d", r);
    }
    return nullptr;
}

} // namespace

int lusb_run(void)
{
    if (running.load()) return 0;
    running.store(true, std::memory_order_release);
    int r = srv_thread_create(&thread, lusb_thread_main, nullptr);
    if (r != 0) {
        log_error(&usblgr, "failed to create a thread");
        running.store(false);
        return 1;
    }
    thread_started = true;
    return 0;
}

int lusb_stop(void)
{
    const bool was = running.exchange(false);
    if (!was || !thread_started) return 0;
    libusb_interrupt_event_handler(nullptr);
    int r = pthread_join(thread, nullptr);
    thread_started = false;
    return r;
}
