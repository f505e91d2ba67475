// Reading the output of `usbcheck rounds` (checked write/read-back rounds of
// the emulated stick): the totals it prints when it ends, and waiting for
// the next good round.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "testbed/testbed.h"

namespace usb_rounds {

struct Totals {
    long rounds = -1, ok = -1, errors = -1, corrupt = -1, opens = -1;
};

inline Totals parse_totals(const std::string &out)
{
    Totals t;
    const size_t p = out.rfind("\nrounds ");
    if (p != std::string::npos)
        sscanf(out.c_str() + p + 1, "rounds %ld ok %ld errors %ld corrupt %ld opens %ld", &t.rounds, &t.ok,
               &t.errors, &t.corrupt, &t.opens);
    return t;
}

// Waits until the rounds' output holds another good round after offset
// `from`; true when one came within timeout.
inline bool wait_good_round(testbed::Process &p, size_t from, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const std::string out = p.output();
        const size_t at = from < out.size() ? out.find("\nok ", from == 0 ? 0 : from - 1) : std::string::npos;
        if (at != std::string::npos || (from == 0 && out.rfind("ok ", 0) == 0))
            return true;
        if (!p.running())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace usb_rounds
