// client-cli's printers: the "show" listing, the connection-state printer of
// server connect, and the formatters of a USB port path and an IPv4 address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "client-ui/mqui-list.h"

// "unknown" when byte 0 or 1 is 0, else "bus-port.port..." up to the first
// 0 byte. `out` holds at least 32 bytes.
void mqcli_port_path(const uint8_t location[8], char *out, size_t room);
// "a.b.c.d" from four bytes in memory order; `out` holds at least 16 bytes.
void mqcli_ipv4(const uint8_t addr[4], char *out, size_t room);
// The listing of servers with their devices, then the discovered servers.
// Hosts, names and serials come from elsewhere and are written escaped
// (rt::escape_field), so that they cannot steer the terminal.
void mqcli_print_show(FILE *out, const mqusbsrv_ui_devlist *servers, const mqusbsrv_ui_dscvlist *discovered);
// Prints a server's connection state (the "connecting" text to `err`,
// flushed); true when the state is final.
bool mqcli_print_state(FILE *out, FILE *err, const mqusbsrv_ui_server_state *state);
// What device connect says of its request's verdict (notification 14), with
// its line end: "done\n" when the device is connected.
const char *mqcli_verdict_text(uint32_t state, uint32_t error);
