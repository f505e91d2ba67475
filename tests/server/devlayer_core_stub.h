// The network service's entry points for device-layer tests (drops the
// client's requests, clears the holder, counts the calls): they run without
// the daemon core.
#pragma once

struct core_hooks_stats {
    unsigned disconnects;
    unsigned state_notifies;
};
core_hooks_stats core_hooks_get_stats(void);
void core_hooks_reset_stats(void);
