// Warnings that a flood could repeat without end (refused connections, say):
// at most one a second per kind; the ones left out are counted and given
// with the next.
#pragma once

struct limit_log {
    long last;        // monotonic second of the last warning written
    unsigned dropped; // warnings left out since
};

// True when a warning may be written now; *dropped then gets the number
// left out since the previous one (and the count starts again).
bool limit_log_allow(limit_log *l, unsigned *dropped);
