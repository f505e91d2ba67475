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
// CONF_SSL_DEFAULT. A server added is stored so; an edit keeps the stored
// entry's type and TLS setting (db_edit_server).
void db_server_from_record(const mvsrv_server *server, mvsrv_conf_server *entry);
// A zeroed rule from the device record: ids, serial, location, name,
// classes, the password the record keeps (mvsrv_device), the virtual port
// asked for, the script user and path; type CONF_DEVICE_UNSET, flags 0,
// owner CONF_OWNER_ADMIN. False when memory runs out.
bool db_device_from_record(const mvsrv_device *device, mvsrv_conf_device *rule);

// Each is one write (none when nothing changes); 0, or -1 when it failed
// (logged). `owner` is CONF_OWNER_ADMIN for root's and the control group's
// commands, else the ordinary user's uid (db_remember_device). A server
// just added is stored under an id that no entry holds (db_insert_new_server:
// 1 when one does); an edited one in place of its entry, which keeps what the
// edit does not carry (db_edit_server).
int db_add_server(const mvsrv_server *server);
int db_update_server(const mvsrv_server *server);
int db_remove_server(uint32_t id);
// The device's rule remembered by a connect command of `owner`, holding
// `password` (nullptr: the password the record keeps): a
// db_remember_device result.
int db_connect_device(const mvsrv_device *device, uint32_t owner = CONF_OWNER_ADMIN,
                      const char *password = nullptr);
// Forgets the device's rules that `owner` may forget (db_forget_device).
int db_disconnect_device(const mvsrv_device *device, uint32_t owner = CONF_OWNER_ADMIN);
// The stored rules of the device's server that may apply to the device
// (db_read_rules_for), released with db_free_rules. 0 or -1.
int db_read_device_rules(const mvsrv_device *device, mvsrv_conf_device **list);
// The device's password, refused by its server, leaves the device's
// remembered rule of `owner` that holds it.
int db_forget_device_password(const mvsrv_device *device, uint32_t owner);
// A port rule (any ids, that location) remembered or forgotten for `owner`;
// connect gives a db_remember_device result.
int db_connect_port(const mvsrv_server *server, const uint8_t location[8], uint32_t owner = CONF_OWNER_ADMIN);
int db_disconnect_port(const mvsrv_server *server, const uint8_t location[8], uint32_t owner = CONF_OWNER_ADMIN);
