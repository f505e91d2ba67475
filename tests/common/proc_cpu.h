// CPU time of a running process, for benchmarks that print figures.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace test_proc {

// utime + stime of a process (all its threads), in seconds; -1 when gone.
inline double cpu_seconds(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos)
        return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long ut = 0, st = 0;
    // Fields from 3 (state) on: utime is field 14, stime 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            ut = std::stoull(field);
        if (i == 15)
            st = std::stoull(field);
    }
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

} // namespace test_proc
