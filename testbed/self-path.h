// Paths relative to the running program, so that a build tree works wherever
// it lives (moved, copied, or checked out under /tmp).
#pragma once

#include <unistd.h>

#include <string>

namespace testbed {

// The directory of the running program, with a trailing '/' ("" when
// /proc/self/exe cannot be read).
inline std::string self_dir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/') + 1);
}

// rel (e.g. "../lib/libx.so") resolved against the running program's directory.
inline std::string beside_self(const std::string &rel)
{
    return self_dir() + rel;
}

} // namespace testbed
