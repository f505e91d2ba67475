// Two test hosts joined by a veth link (or one with real delay), for
// end-to-end tests of a server host and a client host; and counting in
// their logs.
#pragma once

#include <memory>
#include <string>

#include "testbed/testbed.h"

namespace test_hosts {

// Creates hosts named first_name and second_name and links them over
// subnet: the first gets .1, the second .2. false with *err set on failure.
// With `delay`, the link holds each packet as it says (up: from the first
// host to the second) and *forwarder keeps it up (testbed::Host::link_delayed).
inline bool create_linked(const char *first_name, std::unique_ptr<testbed::Host> *first,
                          const char *second_name, std::unique_ptr<testbed::Host> *second, std::string *err,
                          const std::string &subnet = "10.213.0.0/24", const testbed::LinkDelay *delay = nullptr,
                          std::unique_ptr<testbed::Process> *forwarder = nullptr)
{
    *first = testbed::Host::create({.name = first_name}, err);
    if (!*first)
        return false;
    *second = testbed::Host::create({.name = second_name}, err);
    if (!*second)
        return false;
    if (delay) {
        *forwarder = testbed::Host::link_delayed(**first, **second, *delay, subnet, err);
        return *forwarder != nullptr;
    }
    return testbed::Host::link(**first, **second, subnet, err) == 0;
}

// How often needle stands in text (non-overlapping).
inline size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size())
        n++;
    return n;
}

} // namespace test_hosts
