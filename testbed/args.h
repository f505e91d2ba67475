// Command-line helpers shared by the testbed programs.
#pragma once

#include <cstdlib>

namespace testbed {

// A --timeout value: whole seconds, from 1 to one day. False (and *seconds
// untouched) when text is not one.
inline bool parse_timeout_arg(const char *text, int *seconds)
{
    char *end;
    const long t = strtol(text, &end, 10);
    if (*end || t <= 0 || t > 86400) return false;
    *seconds = int(t);
    return true;
}

} // namespace testbed
