// server-cli's output: the device table, one device's information, the
// callback table and the lines that wait prints.
#pragma once

#include <cstdint>
#include <cstdio>

#include "server-ui/mvui-list.h"

// "unknown", or "bus-port.port..." from a location (bus, seven ports).
void cli_port_path(const uint8_t location[8], char *out, size_t room);
// Class name of an interface class triple, or none.
const char *cli_class_name(uint8_t cls, uint8_t subclass, uint8_t protocol);

void cli_print_device_table(FILE *f, const mvui_devlist *l);
void cli_print_device_info(FILE *f, const mvui_devlist_entry *e);
void cli_print_callback_table(FILE *f, const mvui_cbclist *l);
void cli_print_notification(FILE *f, const mvui_notification *n);
