// Warnings that a flood could repeat without end (refused connections, say):
// at most one a second per kind; the ones left out are counted and given
// with the next.
#pragma once

#include <cstdio>

#include "runtime/log.h"

struct limit_log {
    long last;        // monotonic second of the last warning written
    unsigned dropped; // warnings left out since
};

// True when a warning may be written now; *dropped then gets the number
// left out since the previous one (and the count starts again).
bool limit_log_allow(limit_log *l, unsigned *dropped);

// One log line of a kind that a peer can repeat at will (each call site is
// a kind of its own): at most one a second, followed by how many of the
// kind were left out since the last one written, when any were.
#define log_limited(log, level, fmt, ...)                                                      \
    do {                                                                                       \
        static limit_log limit_kind_;                                                          \
        unsigned limit_dropped_ = 0;                                                           \
        if (limit_log_allow(&limit_kind_, &limit_dropped_)) {                                  \
            char limit_note_[48] = "";                                                         \
            if (limit_dropped_)                                                                \
                std::snprintf(limit_note_, sizeof limit_note_, " (%u more not logged)",        \
                              limit_dropped_);                                                 \
            logx((log), (level), fmt "%s" __VA_OPT__(, ) __VA_ARGS__, limit_note_);             \
        }                                                                                      \
    } while (0)
