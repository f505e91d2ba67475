// The libusb event thread: libusb's event handling runs on a libevent base of
// its own, so that every transfer completion of the device layer runs on this
// one thread. libusb's poll descriptors are watched, and a timer wakes the
// thread for libusb's time-outs and at least every 2 s.
#pragma once

// 0 (also when already running) or 1 on failure.
int lusb_run(void);
// Result of joining the thread (0 when it was not running).
int lusb_stop(void);
