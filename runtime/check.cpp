/*
 * Prints a failed RT_CHECK's condition, file, line and function to standard error, flushes it,
 * then aborts.
 */
#include "check.h"

#include <cstdio>
#include <cstdlib>

extern "C" void rt_check_failed(const char *cond, const char *file, int line,
                                const char *func)
{
    std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func,
                 cond);
    std::fflush(stderr);
    std::abort();
}
