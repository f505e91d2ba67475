// The libusb event thread: libusb's own event loop runs on a thread of its
// own, so that the transfer completions of the device layer run there. Each
// pass waits in libusb's single poll() (its descriptors and its time-outs),
// at most 2 s; lusb_stop() interrupts the wait.
#pragma once

// 0 (also when already running) or 1 on failure.
int lusb_run(void);
// Result of joining the thread (0 when it was not running).
int lusb_stop(void);
