// The client side of the stand-ins' line protocol (`usbemu ctl`, `vhcemu ctl`):
// one command line out, reply lines printed until "ok" or "error ...".
#pragma once

#include <cstdio>
#include <string>

namespace testbed {

// Sends `line` to the control socket at `path`; 0 on "ok", 1 on an error
// reply (printed on stderr after "PROG: "), 2 when the socket cannot be used.
int ctl_send(const char *prog, const char *path, const std::string &line);
// "PROG ctl PATH COMMAND [ARGS...]": sends COMMAND and its ARGS as one line;
// 2 after the usage when there is no COMMAND.
int ctl_main(const char *prog, int argc, char **argv, void (*usage)(FILE *));

} // namespace testbed
