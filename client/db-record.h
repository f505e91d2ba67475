// The settings database seen from the running records: a server record or a
// device record turned into a database entry or rule, and the single writes
// of the control socket's commands (servers added, edited and removed,
// devices and ports remembered and forgotten).
#pragma once

#include <stdint.h>

#include "client/conf.h"

struct mvsrv_server;
struct mvsrv_device;

// A zeroed entry from the record: host, port, password (when set), id; type
// CONF_SERVER_CALLBACK for a calling-in server, else CONF_SERVER_AUTO; ssl
// CONF_SSL_DEFAULT.
void db_server_from_record(const mvsrv_server *server, mvsrv_conf_server *entry);
// A zeroed rule from the device record: ids, serial, location, name,
// classes, the password once it is kept (mvsrv_device), the virtual port asked for, the
// script user and path; type CONF_DEVICE_UNSET, flags 0.
void db_device_from_record(const mvsrv_device *device, mvsrv_conf_device *rule);

// Each is one write; 0, or -1 when it failed (logged).
int db_add_server(const mvsrv_server *server);
int db_update_server(const mvsrv_server *server);
int db_remove_server(uint32_t id);
int db_connect_device(const mvsrv_device *device);
// Forgets the device's rules; with remembered_only, only those a connect
// command remembered (a rule from a settings file is not a desktop user's to
// forget).
int db_disconnect_device(const mvsrv_device *device, bool remembered_only = false);
// The device's password, refused by its server, leaves its stored rule.
int db_forget_device_password(const mvsrv_device *device);
int db_connect_port(const mvsrv_server *server, const uint8_t location[8]);
int db_disconnect_port(const mvsrv_server *server, const uint8_t location[8]);
