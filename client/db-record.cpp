#include "client/db-record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/db.h"
#include "client/dev.h"
#include "client/server.h"

namespace {

void copy_text(char *dst, size_t size, const char *src)
{
    snprintf(dst, size, "%s", src ? src : "");
}

// Rules are large (class table, script path): kept off the stack.
struct rule_ptr {
    mvsrv_conf_device *p = static_cast<mvsrv_conf_device *>(calloc(1, sizeof(mvsrv_conf_device)));
    ~rule_ptr()
    {
        if (p)
            explicit_bzero(p->password, sizeof p->password);
        free(p);
    }
};

struct server_entry {
    mvsrv_conf_server e{};
    ~server_entry() { explicit_bzero(e.password, sizeof e.password); }
};

int port_rule(const mvsrv_server *server, const uint8_t location[8], bool remembered, uint32_t owner)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    r.p->vid = r.p->pid = r.p->rev = CONF_ID_ANY;
    memcpy(r.p->location, location, sizeof r.p->location);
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

void db_device_from_record(const mvsrv_device *device, mvsrv_conf_device *rule)
{
    memset(rule, 0, sizeof *rule);
    const mvsrv_dev_info &in = device->info;
    rule->type = CONF_DEVICE_UNSET;
    rule->vid = in.vid;
    rule->pid = in.pid;
    rule->rev = in.rev;
    copy_text(rule->serial, sizeof rule->serial, in.serial);
    memcpy(rule->location, in.location, sizeof rule->location);
    copy_text(rule->name, sizeof rule->name, in.name);
    rule->n_cls = in.classes ? in.n_classes : 0;
    for (unsigned i = 0; i < rule->n_cls; i++)
        rule->cls[i] = {in.classes[3 * i], in.classes[3 * i + 1], in.classes[3 * i + 2]};
    copy_text(rule->password, sizeof rule->password, device->password);
    rule->port = uint8_t(device->requested_port <= 255 ? device->requested_port : 0);
    copy_text(rule->s_owner, sizeof rule->s_owner, device->script_user);
    copy_text(rule->s_path, sizeof rule->s_path, device->script_path);
}

int db_add_server(const mvsrv_server *server)
{
    server_entry e;
    db_server_from_record(server, &e.e);
    return db_insert_server(&e.e);
}

int db_update_server(const mvsrv_server *server)
{
    return db_add_server(server);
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
    db_device_from_record(device, r.p);
    if (password) {
        explicit_bzero(r.p->password, sizeof r.p->password);
        copy_text(r.p->password, sizeof r.p->password, password);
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
    db_device_from_record(device, r.p);
    return db_forget_device(device->server->id, r.p, owner);
}

int db_read_device_rules(const mvsrv_device *device, mvsrv_conf_device **list)
{
    *list = nullptr;
    rule_ptr r;
    if (!r.p)
        return -1;
    db_device_from_record(device, r.p);
    return db_read_rules_for(device->server->id, r.p, list);
}

int db_forget_device_password(const mvsrv_device *device, uint32_t owner)
{
    rule_ptr r;
    if (!r.p)
        return -1;
    db_device_from_record(device, r.p);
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
