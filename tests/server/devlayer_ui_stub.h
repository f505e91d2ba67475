// The control socket's notification entry point for device-layer tests,
// which run without the daemon's control socket: it counts the calls.
#pragma once

struct ui_stub_counts {
    unsigned added;
    unsigned removed;
    unsigned state;
};

ui_stub_counts ui_stub_get(void);
void ui_stub_reset(void);
