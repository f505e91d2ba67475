// The client side of the stand-ins' line protocol (`usbemu ctl`, `vhcemu ctl`):
// one command line out, reply lines printed until "ok" or "error ...".
#pragma once

#include <string>

namespace testbed {

// Sends `line` to the control socket at `path`; 0 on "ok", 1 on an error
// reply (printed on stderr after "PROG: "), 2 when the socket cannot be used.
int ctl_send(const char *prog, const char *path, const std::string &line);

} // namespace testbed
