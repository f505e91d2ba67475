// Test hooks and limits of the logging library.
#pragma once

#include <cstddef>

namespace rt {

// Longest line a logger builds; a longer message is cut to fit.
constexpr size_t kLogLineMax = 65536;

using log_syslog_fn = void (*)(int priority, const char *format, ...);
// Replaces syslog() for syslog_writer (nullptr restores the real one).
void log_set_syslog_fn(log_syslog_fn fn);

} // namespace rt
