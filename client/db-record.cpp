/*
 * Turns the daemon's running server and device records into settings-database entries and rules,
 * and carries out each control command as one database call. Server commands fill a zeroed entry
 * with db_server_from_record and pass it to db_insert_new_server or db_edit_server. Device
 * commands build a rule with db_device_from_record, then set its owner, flags or password before
 * it is remembered, forgotten, matched or stripped of its password. Port commands build a rule
 * with any ids at one location. Entries and rules last only for the call, and their passwords are
 * wiped when they go.
 */
#include "client/db-record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "client/db.h"
#include "client/dev.h"
#include "client/server.h"

namespace {

void copy_text(char *dst, size_t size, const char *src)
{
    // A null source gives an empty field; snprintf cuts the text to size - 1 bytes and always ends
    // it with a NUL.
    snprintf(dst, size, "%s", src ? src : "");
}

// A rule of one command (its password wiped when it goes).
struct rule_ptr {
    // Nothrow new leaves p null when memory runs out, so every user checks r.p first.
    mvsrv_conf_device *p = new (std::nothrow) mvsrv_conf_device;
    ~rule_ptr() { delete p; }
};

struct server_entry {
    mvsrv_conf_server e{};
    // The password was copied from the server record, so it is zeroed before the stack frame is
    // left.
    ~server_entry() { explicit_bzero(e.password, sizeof e.password); }
};

int port_rule(const mvsrv_server *server, const uint8_t location[8], bool remembered, uint32_t owner)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    // With all three ids any and an empty serial, rule_rows picks the location column, so the rule
    // names only the port.
    r.p->vid = r.p->pid = r.p->rev = CONF_ID_ANY;
    memcpy(r.p->location, location, sizeof r.p->location);
    // The owner travels separately here: an ordinary user's forget removes only that user's own
    // rules at the location.
    if (!remembered)
        return db_forget_device(server->id, r.p, owner);
    r.p->flags = CONF_DEVICE_F_REMEMBERED;
    r.p->owner = owner;
    return db_remember_device(server->id, r.p);
}

} // namespace

void db_server_from_record(const mvsrv_server *server, mvsrv_conf_server *entry)
{
    memset(entry, 0, sizeof *entry);
    copy_text(entry->host, sizeof entry->host, server->host);
    entry->type = (server->flags & MVSRV_SERVER_F_CALLBACK) ? CONF_SERVER_CALLBACK : CONF_SERVER_AUTO;
    entry->port = server->port;
    if (server->flags & MVSRV_SERVER_F_PASSWORD)
        copy_text(entry->password, sizeof entry->password, server->password);
    entry->server_id = server->id;
    entry->ssl = CONF_SSL_DEFAULT;
}

bool db_device_from_record(const mvsrv_device *device, mvsrv_conf_device *rule)
{
    try {
        *rule = mvsrv_conf_device{};
        const mvsrv_dev_info &in = device->info;
        rule->type = CONF_DEVICE_UNSET;
        rule->vid = in.vid;
        rule->pid = in.pid;
        rule->rev = in.rev;
        conf_set_text(&rule->serial, in.serial, CONF_TEXT_SIZE);
        memcpy(rule->location, in.location, sizeof rule->location);
        conf_set_text(&rule->name, in.name, CONF_TEXT_SIZE);
        // Each class is three consecutive bytes of in.classes; for example, entry 2 reads bytes 6,
        // 7 and 8.
        rule->set_classes(in.classes ? in.n_classes : 0);
        for (unsigned i = 0; i < rule->n_cls; i++)
            rule->cls[i] = {in.classes[3 * i], in.classes[3 * i + 1], in.classes[3 * i + 2]};
        conf_set_text(&rule->password, device->password, CONF_TEXT_SIZE);
        // A requested port that does not fit in a byte becomes 0 (any); for example, 300 gives 0,
        // not 44.
        rule->port = uint8_t(device->requested_port <= 255 ? device->requested_port : 0);
        conf_set_text(&rule->s_owner, device->script_user, CONF_TEXT_SIZE);
        conf_set_text(&rule->s_path, device->script_path, CONF_PATH_SIZE);
    } catch (const std::bad_alloc &) {
        // conf_set_text and set_classes allocate; running out of memory becomes false instead of
        // an exception.
        return false;
    }
    return true;
}

int db_add_server(const mvsrv_server *server)
{
    server_entry e;
    db_server_from_record(server, &e.e);
    return db_insert_new_server(&e.e);
}

int db_update_server(const mvsrv_server *server)
{
    server_entry e;
    db_server_from_record(server, &e.e);
    return db_edit_server(&e.e);
}

int db_remove_server(uint32_t id)
{
    return db_delete_server(id);
}

int db_connect_device(const mvsrv_device *device, uint32_t owner, const char *password)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    if (!db_device_from_record(device, r.p))
        return -1;
    if (password) {
        // The record's password is overwritten before the given one replaces it, so its bytes do
        // not stay in the string's spare room.
        conf_wipe_text(r.p->password);
        try {
            conf_set_text(&r.p->password, password, CONF_TEXT_SIZE);
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    r.p->flags = CONF_DEVICE_F_REMEMBERED;
    r.p->owner = owner;
    return db_remember_device(device->server->id, r.p);
}

int db_disconnect_device(const mvsrv_device *device, uint32_t owner)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    if (!db_device_from_record(device, r.p))
        return -1;
    return db_forget_device(device->server->id, r.p, owner);
}

int db_read_device_rules(const mvsrv_device *device, mvsrv_conf_device **list)
{
    *list = nullptr;
    rule_ptr r;
    if (!r.p)
        return -1;
    if (!db_device_from_record(device, r.p))
        return -1;
    return db_read_rules_for(device->server->id, r.p, list);
}

int db_forget_device_password(const mvsrv_device *device, uint32_t owner)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    if (!db_device_from_record(device, r.p))
        return -1;
    // Only the owner is set: the database update itself keeps to remembered rules of this owner
    // whose password equals the record's.
    r.p->owner = owner;
    return db_clear_device_password(device->server->id, r.p);
}

int db_connect_port(const mvsrv_server *server, const uint8_t location[8], uint32_t owner)
{
    return port_rule(server, location, true, owner);
}

int db_disconnect_port(const mvsrv_server *server, const uint8_t location[8], uint32_t owner)
{
    return port_rule(server, location, false, owner);
}
