// The settings database: the settings record read from and written to the
// tables general5, servers3 and devices4.
#include "client/db.h"

#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "runtime/log.h"

namespace {

log_ctx *db_log = nullptr;
// Freed memory the process keeps rather than trims (see db_init).
constexpr int DB_KEEP_FREED = 4 << 20;
std::string path_ = DB_PATH;

const char SQL_CREATE_SERVERS[] =
    "CREATE TABLE IF NOT EXISTS servers3 (server_id INTEGER, type INTEGER, name TEXT, port INTEGER, "
    "password TEXT, ssl INTEGER)";
const char SQL_CREATE_DEVICES[] =
    "CREATE TABLE IF NOT EXISTS devices4 (server_id INTEGER, type INTEGER, vid INTEGER, pid INTEGER, "
    "rev INTEGER, serial TEXT, location INTEGER, flags INTEGER, password TEXT, name TEXT, n_cls INTEGER, "
    "cls TEXT, port INTEGER, s_owner TEXT, s_path TEXT)";
const char SQL_CREATE_GENERAL[] =
    "CREATE TABLE IF NOT EXISTS general5 (log_level INTEGER, log_type INTEGER, log_file TEXT, "
    "ssl_require INTEGER, ssl_trusted TEXT, ssl_cert TEXT, ssl_key TEXT, ssl_check_cn INTEGER, "
    "cb_ip INTEGER, cb_port INTEGER, cb_passwd TEXT, cb_confirm_type INTEGER, cb_path TEXT)";

// Settings of the control socket, in a table of their own so that general5
// keeps its columns.
const char SQL_CREATE_CONTROL[] = "CREATE TABLE IF NOT EXISTS control1 (ui_group TEXT)";

// Certificates of servers first seen over TLS without trust material: one
// SHA-256 fingerprint per server record's host (lower case) and port.
const char SQL_CREATE_CERTS[] =
    "CREATE TABLE IF NOT EXISTS known_certs (host TEXT NOT NULL, port INTEGER NOT NULL, "
    "sha256 TEXT NOT NULL, PRIMARY KEY (host, port))";

// Owners of the rules that an ordinary user's connect commands remembered:
// one row per such rule, naming it by its columns server_id, vid, pid, rev,
// serial and location (no two rules share all six), with the user's uid and
// a number that grows with each rule stored (the oldest goes first). A rule
// without a row here is the administrator's. The table is made when the
// first user's rule is stored (a database without it has none).
const char SQL_CREATE_OWNERS[] =
    "CREATE TABLE IF NOT EXISTS rule_owners (server_id INTEGER NOT NULL, vid INTEGER NOT NULL, "
    "pid INTEGER NOT NULL, rev INTEGER NOT NULL, serial TEXT NOT NULL, location INTEGER NOT NULL, "
    "uid INTEGER NOT NULL, seq INTEGER NOT NULL)";

// The rows of a rule's identity, and the rules that may apply to a device,
// are found through these (a connect touches only its device's rows). A
// database of an older release gets them when the daemon starts; without
// them every query still works, only slower.
const char SQL_INDEX_DEVICES[] =
    "CREATE INDEX IF NOT EXISTS devices4_identity ON devices4 (server_id, vid, pid, rev, serial, location)";
const char SQL_INDEX_OWNERS[] =
    "CREATE INDEX IF NOT EXISTS rule_owners_identity ON rule_owners (server_id, vid, pid, rev, serial, location)";

// The rule_owners row of a devices4 row (the table names stand for the rows).
const char OWNER_OF_RULE[] =
    "rule_owners.server_id = devices4.server_id AND rule_owners.vid = devices4.vid AND "
    "rule_owners.pid = devices4.pid AND rule_owners.rev = devices4.rev AND "
    "rule_owners.serial IS devices4.serial AND rule_owners.location IS devices4.location";

const char SQL_INSERT_SERVER[] =
    "INSERT INTO servers3 (server_id, type, name, port, password, ssl) VALUES (?, ?, ?, ?, ?, ?)";
const char SQL_INSERT_DEVICE[] =
    "INSERT INTO devices4 (server_id, type, vid, pid, rev, serial, location, flags, password, name, n_cls, "
    "cls, port, s_owner, s_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char SQL_INSERT_GENERAL[] =
    "INSERT INTO general5 (log_level, log_type, log_file, ssl_require, ssl_trusted, ssl_cert, ssl_key, "
    "ssl_check_cn, cb_ip, cb_port, cb_passwd, cb_confirm_type, cb_path) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Steps of the database engine run by the statements finalized so far
// (db_work), by any thread.
std::atomic<uint64_t> work_{0};

void count_work(sqlite3_stmt *s)
{
    if (s)
        work_.fetch_add(uint64_t(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 0)), std::memory_order_relaxed);
}

// A prepared statement, finalized when it goes out of scope.
struct stmt {
    sqlite3_stmt *s = nullptr;
    ~stmt()
    {
        count_work(s);
        sqlite3_finalize(s);
    }
    stmt() = default;
    stmt(const stmt &) = delete;
    stmt &operator=(const stmt &) = delete;
};

// Opens the database; the file is created owner-only (it holds passwords)
// and an existing one with wider access is narrowed. NULL after the message.
sqlite3 *db_open()
{
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && (st.st_mode & 077))
            fchmod(fd, st.st_mode & 0700);
        close(fd);
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        log_error(db_log, "unable to open '%s': %s", path_.c_str(), db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// Runs one statement without parameters or results. false after the message
// "<what>: %s".
bool exec(sqlite3 *db, const char *sql, const char *what)
{
    stmt st;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE)
            return true;
    }
    log_error(db_log, "%s: %s", what, sqlite3_errmsg(db));
    return false;
}

// A write transaction that is rolled back unless committed.
struct transaction {
    sqlite3 *db;
    bool open = false;
    explicit transaction(sqlite3 *d) : db(d) { open = exec(db, "BEGIN IMMEDIATE", "unable to begin"); }
    bool commit()
    {
        if (!open)
            return false;
        open = false;
        if (exec(db, "COMMIT", "unable to commit"))
            return true;
        exec(db, "ROLLBACK", "unable to roll back");
        return false;
    }
    ~transaction()
    {
        if (open)
            exec(db, "ROLLBACK", "unable to roll back");
    }
};

bool prepare(sqlite3 *db, const char *sql, stmt *st)
{
    if (sqlite3_prepare_v2(db, sql, -1, &st->s, nullptr) != SQLITE_OK) {
        log_error(db_log, "no free memory: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

void bind_text(sqlite3_stmt *s, int i, const char *text)
{
    sqlite3_bind_text(s, i, text, -1, SQLITE_TRANSIENT);
}

void bind_text(sqlite3_stmt *s, int i, const std::string &text)
{
    bind_text(s, i, text.c_str());
}

// A text column cut to a field of `size` bytes; NULL reads as "".
void column_text(sqlite3_stmt *s, int col, char *field, size_t size)
{
    const unsigned char *t = sqlite3_column_text(s, col);
    size_t n = t ? strnlen(reinterpret_cast<const char *>(t), size - 1) : 0;
    if (n)
        memcpy(field, t, n);
    field[n] = '\0';
}

// The same for a rule's text of at most size - 1 bytes.
void column_text(sqlite3_stmt *s, int col, std::string *field, size_t size)
{
    conf_set_text(field, reinterpret_cast<const char *>(sqlite3_column_text(s, col)), size);
}

// An integer column that must lie in [min, max]; false after the message.
bool column_int(sqlite3_stmt *s, int col, int64_t min, int64_t max, int64_t *out)
{
    int64_t v = sqlite3_column_int64(s, col);
    if (v < min || v > max) {
        log_error(db_log, "wrong value in column %s: %lld", sqlite3_column_name(s, col), (long long)v);
        return false;
    }
    *out = v;
    return true;
}

std::string cls_text(const mvsrv_conf_device *d)
{
    std::string t;
    char buf[32];
    for (size_t i = 0; i < d->n_cls && i < d->cls.size(); i++) {
        snprintf(buf, sizeof buf, "%s0x%02x:0x%02x:0x%02x", i ? " " : "", d->cls[i].cls, d->cls[i].subcls,
                 d->cls[i].proto);
        t += buf;
    }
    return t;
}

bool delete_server_rows(sqlite3 *db, uint32_t id, const char *sql, const char *what)
{
    stmt st;
    if (!prepare(db, sql, &st))
        return false;
    sqlite3_bind_int64(st.s, 1, id);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "%s: %d: %s", what, int(id), sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The entry under `id`, with this type and TLS setting.
bool insert_server(sqlite3 *db, const mvsrv_conf_server *e, uint32_t id, uint32_t type, uint32_t ssl)
{
    stmt st;
    if (!prepare(db, SQL_INSERT_SERVER, &st))
        return false;
    sqlite3_bind_int64(st.s, 1, id);
    sqlite3_bind_int64(st.s, 2, type);
    bind_text(st.s, 3, e->host);
    sqlite3_bind_int64(st.s, 4, e->port);
    bind_text(st.s, 5, e->password);
    sqlite3_bind_int64(st.s, 6, ssl);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "unable to insert: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

bool insert_server(sqlite3 *db, const mvsrv_conf_server *e, uint32_t id)
{
    return insert_server(db, e, id, e->type, e->ssl);
}

// The entry in place of the rows of its id, with this type and TLS setting;
// the id's rules stay. A failing delete is logged and the insert still runs.
bool replace_server(sqlite3 *db, const mvsrv_conf_server *e, uint32_t type, uint32_t ssl)
{
    delete_server_rows(db, e->server_id, "DELETE FROM servers3 WHERE server_id = ?", "unable to delete");
    return insert_server(db, e, e->server_id, type, ssl);
}

// The type and TLS setting of the first row stored under the id: 1 when a
// row holds the id, 0 when none does, -1 after the message.
int stored_kind(sqlite3 *db, uint32_t id, int64_t *type, int64_t *ssl)
{
    stmt st;
    if (!prepare(db, "SELECT type, ssl FROM servers3 WHERE server_id = ? ORDER BY rowid LIMIT 1", &st))
        return -1;
    sqlite3_bind_int64(st.s, 1, id);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        log_error(db_log, "unable to get servers: %s", sqlite3_errmsg(db));
        return -1;
    }
    return column_int(st.s, 0, 0, UINT32_MAX, type) && column_int(st.s, 1, 0, UINT32_MAX, ssl) ? 1 : -1;
}

// The rows of one device rule: the serial names it when the rule has one,
// else the location. Bound as parameters 1 to 5.
const char *rule_rows(const mvsrv_conf_device *r)
{
    return r->serial[0] ? "server_id = ?1 AND vid = ?2 AND pid = ?3 AND rev = ?4 AND serial = ?5"
                        : "server_id = ?1 AND vid = ?2 AND pid = ?3 AND rev = ?4 AND location = ?5";
}

void bind_rule_rows(sqlite3_stmt *s, uint32_t server_id, const mvsrv_conf_device *r)
{
    sqlite3_bind_int64(s, 1, server_id);
    sqlite3_bind_int64(s, 2, r->vid);
    sqlite3_bind_int64(s, 3, r->pid);
    sqlite3_bind_int64(s, 4, r->rev);
    if (r->serial[0])
        bind_text(s, 5, r->serial);
    else
        sqlite3_bind_int64(s, 5, db_location_encode(r->location));
}

// The server and the identity of `r` as parameters 1 to 6: server_id, vid,
// pid, rev, serial and location.
void bind_identity(sqlite3_stmt *s, int64_t server_id, const mvsrv_conf_device *r)
{
    sqlite3_bind_int64(s, 1, server_id);
    sqlite3_bind_int64(s, 2, r->vid);
    sqlite3_bind_int64(s, 3, r->pid);
    sqlite3_bind_int64(s, 4, r->rev);
    bind_text(s, 5, r->serial);
    sqlite3_bind_int64(s, 6, db_location_encode(r->location));
}

// Whether the database has the rule_owners table.
bool has_owners(sqlite3 *db)
{
    stmt st;
    if (!prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'rule_owners'", &st))
        return false;
    return sqlite3_step(st.s) == SQLITE_ROW;
}

// The condition that a devices4 row is owned by `owner` (for an ordinary
// user, whose uid is bound as parameter `param`).
std::string owned_by(uint32_t owner, bool owners, int param)
{
    const std::string row = std::string("EXISTS (SELECT 1 FROM rule_owners WHERE ") + OWNER_OF_RULE;
    if (owner == CONF_OWNER_ADMIN)
        return owners ? "NOT " + row + ")" : "1";
    return owners ? row + " AND rule_owners.uid = ?" + std::to_string(param) + ")" : "0";
}

// Owner rows whose rule is gone.
bool purge_owners(sqlite3 *db)
{
    if (!has_owners(db))
        return true;
    const std::string sql = std::string("DELETE FROM rule_owners WHERE NOT EXISTS (SELECT 1 FROM devices4 WHERE ") +
                            OWNER_OF_RULE + " AND (devices4.flags & 3) = 2)";
    return exec(db, sql.c_str(), "unable to delete");
}

// A server's rules, their owners and its entry.
bool delete_server(sqlite3 *db, uint32_t id)
{
    return delete_server_rows(db, id, "DELETE FROM devices4 WHERE server_id = ?", "unable to delete devices") &&
           purge_owners(db) && delete_server_rows(db, id, "DELETE FROM servers3 WHERE server_id = ?", "unable to delete");
}

bool step_done(sqlite3 *db, stmt &st, const char *what)
{
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "%s: %s", what, sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The rules with the identity of `r` that `owner` may forget: every one for
// the administrator, only the user's own for an ordinary user.
bool delete_device(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r, uint32_t owner = CONF_OWNER_ADMIN)
{
    stmt st;
    const std::string sql = std::string("DELETE FROM devices4 WHERE ") + rule_rows(r) + " AND " +
                            (owner == CONF_OWNER_ADMIN ? "1" : owned_by(owner, has_owners(db), 6));
    if (!prepare(db, sql.c_str(), &st))
        return false;
    bind_rule_rows(st.s, server_id, r);
    if (owner != CONF_OWNER_ADMIN)
        sqlite3_bind_int64(st.s, 6, owner);
    return step_done(db, st, "unable to delete") && purge_owners(db);
}

// The remembered rules of r->owner with the identity of `r` lose their
// password when it is r's.
bool clear_device_password(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r)
{
    stmt st;
    const std::string sql = std::string("UPDATE devices4 SET password = '' WHERE ") + rule_rows(r) +
                            " AND password = ?6 AND (flags & 3) = 2 AND " + owned_by(r->owner, has_owners(db), 7);
    if (!prepare(db, sql.c_str(), &st))
        return false;
    bind_rule_rows(st.s, server_id, r);
    bind_text(st.s, 6, r->password);
    if (r->owner != CONF_OWNER_ADMIN)
        sqlite3_bind_int64(st.s, 7, r->owner);
    return step_done(db, st, "unable to update");
}

// The owner row of an ordinary user's rule, numbered after every other.
bool insert_owner(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r)
{
    stmt st;
    if (!exec(db, SQL_CREATE_OWNERS, "unable to create") || !exec(db, SQL_INDEX_OWNERS, "unable to create") ||
        !prepare(db,
                 "INSERT INTO rule_owners (server_id, vid, pid, rev, serial, location, uid, seq) "
                 "SELECT ?, ?, ?, ?, ?, ?, ?, COALESCE(MAX(seq), 0) + 1 FROM rule_owners",
                 &st))
        return false;
    bind_identity(st.s, server_id, r);
    sqlite3_bind_int64(st.s, 7, r->owner);
    return step_done(db, st, "unable to insert");
}

// The 15 columns of devices4 for `r` under server_id, in their order, as
// parameters first to first + 14; cls holds cls_text(r).
void bind_rule(sqlite3_stmt *s, int first, uint32_t server_id, const mvsrv_conf_device *r, const std::string &cls)
{
    sqlite3_bind_int64(s, first, server_id);
    sqlite3_bind_int64(s, first + 1, r->type);
    sqlite3_bind_int64(s, first + 2, r->vid);
    sqlite3_bind_int64(s, first + 3, r->pid);
    sqlite3_bind_int64(s, first + 4, r->rev);
    bind_text(s, first + 5, r->serial);
    sqlite3_bind_int64(s, first + 6, db_location_encode(r->location));
    sqlite3_bind_int64(s, first + 7, r->flags);
    bind_text(s, first + 8, r->password);
    bind_text(s, first + 9, r->name);
    sqlite3_bind_int64(s, first + 10, r->n_cls);
    bind_text(s, first + 11, cls.c_str());
    sqlite3_bind_int64(s, first + 12, r->port);
    bind_text(s, first + 13, r->s_owner);
    bind_text(s, first + 14, r->s_path);
}

// The row of `r` after its identity's rows are gone. With `reused`, its
// statement is prepared once for every row a rewrite inserts.
bool insert_row(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r, stmt *reused = nullptr)
{
    stmt own;
    stmt &st = reused ? *reused : own;
    if (st.s) {
        sqlite3_reset(st.s);
        sqlite3_clear_bindings(st.s);
    } else if (!prepare(db, SQL_INSERT_DEVICE, &st)) {
        return false;
    }
    const std::string cls = cls_text(r);
    bind_rule(st.s, 1, server_id, r, cls);
    if (!step_done(db, st, "unable to insert"))
        return false;
    return r->owner == CONF_OWNER_ADMIN || insert_owner(db, server_id, r);
}

bool insert_device(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r)
{
    return delete_device(db, server_id, r) && insert_row(db, server_id, r);
}

// Who holds the identity of `r` on the server, and whether r itself is
// stored: *others when a rule of another owner has it, *same when the one
// rule with it is r as it stands.
bool identity_holders(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r, bool *others, bool *same)
{
    const std::string owner =
        has_owners(db) ? std::string("COALESCE((SELECT uid FROM rule_owners WHERE ") + OWNER_OF_RULE + "), 0)" : "0";
    const std::string sql = "SELECT " + owner +
                            ", server_id IS ?6 AND type IS ?7 AND vid IS ?8 AND pid IS ?9 AND rev IS ?10 AND "
                            "serial IS ?11 AND location IS ?12 AND flags IS ?13 AND password IS ?14 AND name IS ?15 "
                            "AND n_cls IS ?16 AND cls IS ?17 AND port IS ?18 AND s_owner IS ?19 AND s_path IS ?20 "
                            "FROM devices4 WHERE " +
                            rule_rows(r);
    stmt st;
    if (!prepare(db, sql.c_str(), &st))
        return false;
    const std::string cls = cls_text(r);
    bind_rule_rows(st.s, server_id, r);
    bind_rule(st.s, 6, server_id, r, cls);
    int rows = 0, equal = 0, rc;
    *others = false;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        rows++;
        if (uint32_t(sqlite3_column_int64(st.s, 0)) != r->owner)
            *others = true;
        else if (sqlite3_column_int(st.s, 1))
            equal++;
    }
    if (rc != SQLITE_DONE) {
        log_error(db_log, "unable to get devices: %s", sqlite3_errmsg(db));
        return false;
    }
    *same = rows == 1 && equal == 1;
    return true;
}

// Makes room for one more rule of an ordinary user on the server: the
// user's oldest rules go while DB_USER_RULES_MAX or more are kept.
bool make_room(sqlite3 *db, uint32_t server_id, uint32_t uid)
{
    if (!has_owners(db))
        return true;
    stmt count;
    if (!prepare(db, "SELECT COUNT(*) FROM rule_owners WHERE server_id = ? AND uid = ?", &count))
        return false;
    sqlite3_bind_int64(count.s, 1, server_id);
    sqlite3_bind_int64(count.s, 2, uid);
    if (sqlite3_step(count.s) != SQLITE_ROW) {
        log_error(db_log, "unable to get devices: %s", sqlite3_errmsg(db));
        return false;
    }
    const int64_t excess = sqlite3_column_int64(count.s, 0) - int64_t(DB_USER_RULES_MAX) + 1;
    if (excess <= 0)
        return true;
    stmt st;
    const std::string sql = std::string("DELETE FROM devices4 WHERE (flags & 3) = 2 AND EXISTS (SELECT 1 FROM "
                                        "rule_owners WHERE ") +
                            OWNER_OF_RULE +
                            " AND rule_owners.seq IN (SELECT seq FROM rule_owners WHERE server_id = ?1 AND uid = ?2 "
                            "ORDER BY seq LIMIT ?3))";
    if (!prepare(db, sql.c_str(), &st))
        return false;
    sqlite3_bind_int64(st.s, 1, server_id);
    sqlite3_bind_int64(st.s, 2, uid);
    sqlite3_bind_int64(st.s, 3, excess);
    return step_done(db, st, "unable to delete") && purge_owners(db);
}

// Stores a remembered rule for r->owner (db_remember_device).
int remember_device(sqlite3 *db, uint32_t server_id, const mvsrv_conf_device *r)
{
    bool others = false, same = false;
    if (!identity_holders(db, server_id, r, &others, &same))
        return DB_REMEMBER_FAILED;
    if (same)
        return DB_REMEMBER_SAME;
    if (r->owner != CONF_OWNER_ADMIN && others)
        return DB_REMEMBER_TAKEN;
    // The identity's rows are the owner's own (or the administrator's to
    // replace); an ordinary user's rule then takes its place in the bound.
    if (!delete_device(db, server_id, r) || (r->owner != CONF_OWNER_ADMIN && !make_room(db, server_id, r->owner)) ||
        !insert_row(db, server_id, r))
        return DB_REMEMBER_FAILED;
    return DB_REMEMBER_STORED;
}

bool insert_general(sqlite3 *db, const mvsrv_conf *c)
{
    stmt st;
    if (!prepare(db, SQL_INSERT_GENERAL, &st))
        return false;
    sqlite3_bind_int64(st.s, 1, c->log_level);
    sqlite3_bind_int64(st.s, 2, c->log_type);
    bind_text(st.s, 3, c->log_file);
    sqlite3_bind_int64(st.s, 4, c->ssl_require);
    bind_text(st.s, 5, c->ssl_trusted);
    bind_text(st.s, 6, c->ssl_cert);
    bind_text(st.s, 7, c->ssl_key);
    sqlite3_bind_int64(st.s, 8, c->ssl_check_cn);
    sqlite3_bind_int64(st.s, 9, int32_t(c->cb_ip));
    sqlite3_bind_int64(st.s, 10, c->cb_port);
    bind_text(st.s, 11, c->cb_passwd);
    sqlite3_bind_int64(st.s, 12, c->cb_confirm_type);
    bind_text(st.s, 13, c->cb_path);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "unable to insert: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Replaces the control1 row by the record's control settings. The table is
// made when a value is first stored (a database without it has none).
bool write_control(sqlite3 *db, const mvsrv_conf *c)
{
    if (!c->ui_group[0]) {
        stmt st;
        if (sqlite3_prepare_v2(db, "DELETE FROM control1", -1, &st.s, nullptr) != SQLITE_OK)
            return true; // no table: nothing stored
        if (sqlite3_step(st.s) != SQLITE_DONE) {
            log_error(db_log, "unable to delete: %s", sqlite3_errmsg(db));
            return false;
        }
        return true;
    }
    if (!exec(db, SQL_CREATE_CONTROL, "unable to create") ||
        !exec(db, "DELETE FROM control1", "unable to delete"))
        return false;
    stmt st;
    if (!prepare(db, "INSERT INTO control1 (ui_group) VALUES (?)", &st))
        return false;
    bind_text(st.s, 1, c->ui_group);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "unable to insert: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The control settings; a database without the table (made by an older
// daemon) reads as none.
bool read_control(sqlite3 *db, mvsrv_conf *c)
{
    stmt st;
    if (sqlite3_prepare_v2(db, "SELECT ui_group FROM control1", -1, &st.s, nullptr) != SQLITE_OK)
        return true;
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW)
        column_text(st.s, 0, c->ui_group, sizeof c->ui_group);
    else if (rc != SQLITE_DONE) {
        log_error(db_log, "unable to get control settings: %i", rc);
        return false;
    }
    return true;
}

// The settings' rows of the database gone: servers, rules and their
// owners, general settings (the control settings are replaced by
// write_control).
bool delete_settings(sqlite3 *db)
{
    for (const char *sql : {"DELETE FROM main.servers3", "DELETE FROM main.devices4", "DELETE FROM main.general5"})
        if (!exec(db, sql, "unable to delete"))
            return false;
    return purge_owners(db);
}

// Every server entry of conf and its rules, the entries numbered 0, 1, 2 ...
// in list order.
bool insert_servers(sqlite3 *db, const mvsrv_conf *conf)
{
    uint32_t number = 0;
    stmt insert;
    for (const mvsrv_conf_server *s = conf->servers; s; s = s->next, number++) {
        if (number == DB_MAX_SERVERS) {
            log_error(db_log, "too many servers");
            return false;
        }
        if (!insert_server(db, s, number))
            return false;
        // Every rule of the record, in its order: rules that differ only in
        // their type, classes, password or script are rules of their own.
        // (Only a remembered connect replaces the rows of its identity.)
        for (const mvsrv_conf_device *d = s->devices; d; d = d->next)
            if (!insert_row(db, number, d, &insert))
                return false;
    }
    return true;
}

// The ids the entries were stored under: the daemon creates its server
// records under them.
void number_servers(mvsrv_conf *conf)
{
    uint32_t number = 0;
    for (mvsrv_conf_server *s = conf->servers; s; s = s->next)
        s->server_id = number++;
}

// Closes the database when it goes out of scope.
struct db_handle {
    sqlite3 *db = db_open();
    ~db_handle() { sqlite3_close(db); }
    db_handle() = default;
    db_handle(const db_handle &) = delete;
    db_handle &operator=(const db_handle &) = delete;
};

// Opens the database and runs body(db) in one transaction, committed when
// body returns true. 0, or -1 when anything failed (nothing is kept then).
template <class Body> int in_transaction(Body &&body)
{
    db_handle h;
    if (!h.db)
        return -1;
    transaction t(h.db);
    if (!t.open || !body(h.db))
        return -1;
    return t.commit() ? 0 : -1;
}

bool read_general(sqlite3 *db, mvsrv_conf *c)
{
    stmt st;
    if (sqlite3_prepare_v2(db, "SELECT * FROM general5", -1, &st.s, nullptr) != SQLITE_OK) {
        log_error(db_log, "unable to get info: %s", sqlite3_errmsg(db));
        return false;
    }
    int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return true;
    if (rc != SQLITE_ROW) {
        log_error(db_log, "unable to get general info: %i", rc);
        return false;
    }
    if (sqlite3_column_count(st.s) != 13) {
        log_error(db_log, "wrong general column number: %i", sqlite3_column_count(st.s));
        return false;
    }
    int64_t v[7];
    if (!column_int(st.s, 0, -1, LOG_LEVEL_DUMP, &v[0]) || !column_int(st.s, 1, 0, UINT32_MAX, &v[1]) ||
        !column_int(st.s, 3, 0, UINT32_MAX, &v[2]) || !column_int(st.s, 7, 0, UINT32_MAX, &v[3]) ||
        !column_int(st.s, 8, INT32_MIN, INT32_MAX, &v[4]) || !column_int(st.s, 9, 0, 65535, &v[5]) ||
        !column_int(st.s, 11, 0, UINT32_MAX, &v[6]))
        return false;
    c->log_level = int32_t(v[0]);
    c->log_type = uint32_t(v[1]);
    column_text(st.s, 2, c->log_file, sizeof c->log_file);
    c->ssl_require = uint32_t(v[2]);
    column_text(st.s, 4, c->ssl_trusted, sizeof c->ssl_trusted);
    column_text(st.s, 5, c->ssl_cert, sizeof c->ssl_cert);
    column_text(st.s, 6, c->ssl_key, sizeof c->ssl_key);
    c->ssl_check_cn = uint32_t(v[3]);
    c->cb_ip = uint32_t(int32_t(v[4]));
    c->cb_port = uint16_t(v[5]);
    column_text(st.s, 10, c->cb_passwd, sizeof c->cb_passwd);
    c->cb_confirm_type = uint32_t(v[6]);
    column_text(st.s, 12, c->cb_path, sizeof c->cb_path);
    return true;
}

bool read_servers(sqlite3 *db, mvsrv_conf *c)
{
    stmt st;
    if (sqlite3_prepare_v2(db, "SELECT * FROM servers3 ORDER BY rowid", -1, &st.s, nullptr) != SQLITE_OK) {
        log_error(db_log, "unable to get servers: %s", sqlite3_errmsg(db));
        return false;
    }
    mvsrv_conf_server **tail = &c->servers;
    int rc;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        if (sqlite3_column_count(st.s) != 6) {
            log_error(db_log, "wrong server column number: %i", sqlite3_column_count(st.s));
            return false;
        }
        int64_t id, type, port, ssl;
        if (!column_int(st.s, 0, 0, UINT32_MAX, &id) || !column_int(st.s, 1, 0, UINT32_MAX, &type) ||
            !column_int(st.s, 3, 0, 65535, &port) || !column_int(st.s, 5, 0, UINT32_MAX, &ssl))
            return false;
        auto *e = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
        if (!e) {
            log_error(db_log, "no free memory");
            return false;
        }
        e->server_id = uint32_t(id);
        e->type = uint32_t(type);
        column_text(st.s, 2, e->host, sizeof e->host);
        e->port = uint16_t(port);
        column_text(st.s, 4, e->password, sizeof e->password);
        e->ssl = uint32_t(ssl);
        *tail = e;
        tail = &e->next;
        log_debug(db_log, "server found: %s:%hu", e->host, e->port);
    }
    if (rc != SQLITE_DONE) {
        log_error(db_log, "unable to get all servers: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// A rule's identity columns as a key: server id, ids, serial, location.
std::string identity_key(int64_t server_id, const mvsrv_conf_device *r)
{
    std::string key(reinterpret_cast<const char *>(&server_id), sizeof server_id);
    const uint16_t ids[3] = {r->vid, r->pid, r->rev};
    key.append(reinterpret_cast<const char *>(ids), sizeof ids);
    key.append(reinterpret_cast<const char *>(r->location), sizeof r->location);
    key.append(r->serial.c_str());
    return key;
}

// The rules read so far, by server: where the next one of each server goes
// (in row order), and the remembered rules by identity for their owners.
struct rules_read {
    struct server_rules {
        mvsrv_conf_server *server;
        mvsrv_conf_device **tail;
    };
    std::unordered_map<uint32_t, server_rules> servers;
    std::unordered_multimap<std::string, mvsrv_conf_device *> remembered;

    explicit rules_read(mvsrv_conf *c)
    {
        for (mvsrv_conf_server *srv = c->servers; srv; srv = srv->next) {
            mvsrv_conf_device **tail = &srv->devices;
            while (*tail)
                tail = &(*tail)->next;
            servers.emplace(srv->server_id, server_rules{srv, tail}); // the first of an id takes its rules
        }
    }
};

// The owners of the users' rules, onto the rules read (only remembered
// ones that came from no settings file can be a user's).
bool read_owners(sqlite3 *db, rules_read &read, const int64_t *only_server)
{
    if (read.remembered.empty() || !has_owners(db))
        return true;
    stmt st;
    if (!prepare(db,
                 only_server ? "SELECT server_id, vid, pid, rev, serial, location, uid FROM rule_owners WHERE server_id = ?"
                             : "SELECT server_id, vid, pid, rev, serial, location, uid FROM rule_owners",
                 &st))
        return false;
    if (only_server)
        sqlite3_bind_int64(st.s, 1, *only_server);
    int rc;
    mvsrv_conf_device key{};
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        const int64_t server_id = sqlite3_column_int64(st.s, 0), uid = sqlite3_column_int64(st.s, 6);
        key.vid = uint16_t(sqlite3_column_int64(st.s, 1));
        key.pid = uint16_t(sqlite3_column_int64(st.s, 2));
        key.rev = uint16_t(sqlite3_column_int64(st.s, 3));
        column_text(st.s, 4, &key.serial, CONF_TEXT_SIZE);
        db_location_decode(sqlite3_column_int64(st.s, 5), key.location);
        if (uid <= 0 || uid > UINT32_MAX)
            continue;
        auto [first, last] = read.remembered.equal_range(identity_key(server_id, &key));
        for (auto it = first; it != last; ++it)
            it->second->owner = uint32_t(uid);
    }
    if (rc != SQLITE_DONE) {
        log_error(db_log, "unable to get rule owners: %s", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// The rules the statement selects (every column of devices4), each onto
// the end of its server's list in c, with their owners. Each row is
// handed to its server's list in constant time.
bool read_rows(sqlite3 *db, stmt &st, mvsrv_conf *c, const int64_t *only_server)
{
    rules_read read(c);
    int rc;
    size_t found = 0;
    while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        if (sqlite3_column_count(st.s) != 15) {
            log_error(db_log, "wrong device column number: %i", sqlite3_column_count(st.s));
            return false;
        }
        int64_t id, type, vid, pid, rev, flags, n_cls, port;
        if (!column_int(st.s, 0, 0, UINT32_MAX, &id) || !column_int(st.s, 1, 0, UINT32_MAX, &type) ||
            !column_int(st.s, 2, 0, 0xFFFF, &vid) || !column_int(st.s, 3, 0, 0xFFFF, &pid) ||
            !column_int(st.s, 4, 0, 0xFFFF, &rev) || !column_int(st.s, 7, 0, UINT32_MAX, &flags) ||
            !column_int(st.s, 10, 0, 255, &n_cls) || !column_int(st.s, 12, 0, 255, &port))
            return false;
        const auto srv = read.servers.find(uint32_t(id));
        if (srv == read.servers.end()) {
            log_warning(db_log, "device without server: %u", unsigned(id));
            continue;
        }
        auto *d = new (std::nothrow) mvsrv_conf_device;
        if (!d) {
            log_error(db_log, "no free memory");
            return false;
        }
        *srv->second.tail = d;
        srv->second.tail = &d->next;
        d->type = uint32_t(type);
        d->vid = uint16_t(vid);
        d->pid = uint16_t(pid);
        d->rev = uint16_t(rev);
        column_text(st.s, 5, &d->serial, CONF_TEXT_SIZE);
        db_location_decode(sqlite3_column_int64(st.s, 6), d->location);
        d->flags = uint32_t(flags);
        column_text(st.s, 8, &d->password, CONF_TEXT_SIZE);
        column_text(st.s, 9, &d->name, CONF_TEXT_SIZE);
        d->set_classes(unsigned(n_cls));
        const unsigned char *cls = sqlite3_column_text(st.s, 11);
        int got = db_parse_cls(cls ? reinterpret_cast<const char *>(cls) : "", d->n_cls, d->cls.data());
        if (got < d->n_cls)
            log_warning(db_log, "number of classes: %hhu/%i", d->n_cls, got);
        d->port = uint8_t(port);
        column_text(st.s, 13, &d->s_owner, CONF_TEXT_SIZE);
        column_text(st.s, 14, &d->s_path, CONF_PATH_SIZE);
        if ((d->flags & (CONF_DEVICE_F_TEXT | CONF_DEVICE_F_REMEMBERED)) == CONF_DEVICE_F_REMEMBERED) {
            read.remembered.emplace(identity_key(id, d), d);
        }
        // One line a rule only at the dump level: tens of thousands of
        // them would hold the daemon longer than reading the rules.
        log_dump(db_log, "device found: %04x:%04x:%04x", d->vid, d->pid, d->rev);
        found++;
    }
    if (rc != SQLITE_DONE) {
        log_error(db_log, "unable to get all devices: %s", sqlite3_errmsg(db));
        return false;
    }
    log_debug(db_log, "devices found: %zu", found);
    return read_owners(db, read, only_server);
}

bool read_device_rows(sqlite3 *db, stmt &st, mvsrv_conf *c, const int64_t *only_server)
{
    try {
        return read_rows(db, st, c, only_server);
    } catch (const std::bad_alloc &) {
        log_error(db_log, "no free memory");
        return false;
    }
}

// The rules of every server of c (of one server with only_server), with
// their owners.
bool read_devices(sqlite3 *db, mvsrv_conf *c, const int64_t *only_server = nullptr)
{
    stmt st;
    if (sqlite3_prepare_v2(db, only_server ? "SELECT * FROM devices4 WHERE server_id = ? ORDER BY rowid"
                                       : "SELECT * FROM devices4 ORDER BY rowid",
                           -1, &st.s, nullptr) != SQLITE_OK) {
        log_error(db_log, "unable to get devices: %s", sqlite3_errmsg(db));
        return false;
    }
    if (only_server)
        sqlite3_bind_int64(st.s, 1, *only_server);
    return read_device_rows(db, st, c, only_server);
}

// One server's rules that may apply to a device with the ids, serial and
// location of `key`: each of those either any or the device's own.
bool read_devices_for(sqlite3 *db, mvsrv_conf *c, int64_t server_id, const mvsrv_conf_device *key)
{
    stmt st;
    if (sqlite3_prepare_v2(db,
                           "SELECT * FROM devices4 WHERE server_id = ?1 AND vid IN (?2, 65535) AND "
                           "pid IN (?3, 65535) AND rev IN (?4, 65535) AND (serial IS NULL OR serial IN ('', ?5)) "
                           "AND (location IS NULL OR location IN (0, ?6)) ORDER BY rowid",
                           -1, &st.s, nullptr) != SQLITE_OK) {
        log_error(db_log, "unable to get devices: %s", sqlite3_errmsg(db));
        return false;
    }
    bind_identity(st.s, server_id, key);
    return read_device_rows(db, st, c, &server_id);
}

} // namespace

void db_set_path(const char *path)
{
    path_ = path ? path : DB_PATH;
}

const char *db_path()
{
    return path_.c_str();
}

int64_t db_location_encode(const uint8_t location[8])
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | location[i];
    return int64_t(v);
}

void db_location_decode(int64_t value, uint8_t location[8])
{
    uint64_t v = uint64_t(value);
    for (int i = 7; i >= 0; i--) {
        location[i] = uint8_t(v & 0xFF);
        v >>= 8;
    }
}

int db_parse_cls(const char *text, int count, mvsrv_conf_class *out)
{
    int n = 0;
    const char *p = text;
    while (n < count) {
        unsigned char v[3];
        int fields = sscanf(p, "0x%hhx:0x%hhx:0x%hhx", &v[0], &v[1], &v[2]);
        if (fields != 3) {
            log_warning(db_log, "unable to parse class: %i", fields < 0 ? 0 : fields);
            break;
        }
        out[n++] = {v[0], v[1], v[2]};
        p = strchr(p, ' ');
        if (!p)
            break;
        p++;
    }
    return n;
}

int db_create_tables(sqlite3 *db)
{
    for (const char *sql : {SQL_CREATE_SERVERS, SQL_CREATE_DEVICES, SQL_CREATE_GENERAL, SQL_INDEX_DEVICES})
        if (!exec(db, sql, "unable to create"))
            return -1;
    if (has_owners(db) && !exec(db, SQL_INDEX_OWNERS, "unable to create"))
        return -1;
    return 0;
}

void db_init(log_ctx *log)
{
    db_log = log;
    // Every operation opens the database and closes it again: the memory
    // SQLite takes for a connection is kept for the next one instead of
    // being handed back to the system and faulted in again each time. Fixing
    // the trim threshold ends the allocator's own adjustment of both
    // thresholds, so the mapping threshold is fixed with it: blocks of the
    // request path (a large completion, say) stay on the heap instead of
    // being mapped and unmapped one by one.
    mallopt(M_MMAP_THRESHOLD, DB_KEEP_FREED);
    mallopt(M_TRIM_THRESHOLD, DB_KEEP_FREED);
    db_handle h;
    if (h.db)
        db_create_tables(h.db);
}

int db_read_all(mvsrv_conf *conf)
{
    conf_clear(conf);
    db_handle h;
    if (!h.db)
        return -1;
    // One read transaction, so the three tables are seen as one state.
    if (!exec(h.db, "BEGIN", "unable to begin"))
        return -1;
    bool ok = read_general(h.db, conf) && read_control(h.db, conf) && read_servers(h.db, conf) &&
              read_devices(h.db, conf);
    exec(h.db, "COMMIT", "unable to end reading");
    if (!ok) {
        conf_clear(conf);
        return -1;
    }
    return 0;
}

int db_update(mvsrv_conf *conf)
{
    db_handle h;
    if (!h.db)
        return -1;
    transaction t(h.db);
    if (!t.open || !delete_settings(h.db) || !insert_general(h.db, conf) || !write_control(h.db, conf) ||
        !insert_servers(h.db, conf) || !t.commit())
        return -1;
    number_servers(conf);
    return 0;
}

struct db_staged {
    unsigned char *image = nullptr; // the database's bytes (sqlite3_malloc'd)
    sqlite3_int64 size = 0;
};

db_staged *db_stage(const mvsrv_conf *conf)
{
    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        log_error(db_log, "unable to open a database in memory: %s", raw ? sqlite3_errmsg(raw) : "no memory");
        sqlite3_close(raw);
        return nullptr;
    }
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db(raw, sqlite3_close);
    if (!exec(raw, SQL_CREATE_SERVERS, "unable to create") || !exec(raw, SQL_CREATE_DEVICES, "unable to create"))
        return nullptr;
    {
        transaction t(raw);
        if (!t.open || !insert_servers(raw, conf) || !t.commit())
            return nullptr;
    }
    auto *staged = new (std::nothrow) db_staged;
    if (!staged) {
        log_error(db_log, "no free memory");
        return nullptr;
    }
    staged->image = sqlite3_serialize(raw, "main", &staged->size, 0);
    if (!staged->image) {
        log_error(db_log, "unable to copy the settings database in memory: no memory");
        delete staged;
        return nullptr;
    }
    return staged;
}

void db_staged_free(db_staged *staged)
{
    if (!staged)
        return;
    sqlite3_free(staged->image);
    delete staged;
}

int db_take_staged(db_staged *staged, mvsrv_conf *conf)
{
    unsigned char *image = staged->image;
    const sqlite3_int64 size = staged->size;
    staged->image = nullptr;
    db_staged_free(staged);
    db_handle h;
    if (!h.db || !exec(h.db, "ATTACH ':memory:' AS staged", "unable to attach")) {
        sqlite3_free(image);
        return -1;
    }
    // The engine frees the image with the connection, or at once if it
    // cannot take it.
    const int rc = sqlite3_deserialize(h.db, "staged", image, size, size,
                                       SQLITE_DESERIALIZE_FREEONCLOSE);
    if (rc != SQLITE_OK) {
        log_error(db_log, "unable to read the staged settings: %s", sqlite3_errstr(rc));
        return -1;
    }
    bool owners = false;
    {
        stmt st;
        if (!prepare(h.db, "SELECT 1 FROM staged.sqlite_master WHERE type = 'table' AND name = 'rule_owners'", &st))
            return -1;
        owners = sqlite3_step(st.s) == SQLITE_ROW;
    }
    transaction t(h.db);
    if (!t.open || !delete_settings(h.db) || !insert_general(h.db, conf) || !write_control(h.db, conf) ||
        !exec(h.db, "INSERT INTO main.servers3 SELECT * FROM staged.servers3", "unable to insert") ||
        !exec(h.db, "INSERT INTO main.devices4 SELECT * FROM staged.devices4", "unable to insert"))
        return -1;
    if (owners && (!exec(h.db, SQL_CREATE_OWNERS, "unable to create") || !exec(h.db, SQL_INDEX_OWNERS, "unable to create") ||
                   !exec(h.db, "INSERT INTO main.rule_owners SELECT * FROM staged.rule_owners", "unable to insert")))
        return -1;
    if (!t.commit())
        return -1;
    number_servers(conf);
    return 0;
}

int db_update_general(const mvsrv_conf *conf)
{
    return in_transaction([&](sqlite3 *db) {
        return exec(db, "DELETE FROM general5", "unable to delete") && insert_general(db, conf) &&
               write_control(db, conf);
    });
}

int db_insert_server(const mvsrv_conf_server *entry)
{
    return in_transaction([&](sqlite3 *db) { return replace_server(db, entry, entry->type, entry->ssl); });
}

int db_edit_server(const mvsrv_conf_server *entry)
{
    return in_transaction([&](sqlite3 *db) {
        int64_t type = 0, ssl = 0;
        const int found = stored_kind(db, entry->server_id, &type, &ssl);
        if (found < 0)
            return false;
        // A row of the other kind (calling-in or dialled) is not this
        // server's entry: nothing of it is kept.
        const bool callback = entry->type == CONF_SERVER_CALLBACK;
        if (!found || callback != (type == CONF_SERVER_CALLBACK))
            return replace_server(db, entry, entry->type, entry->ssl);
        return replace_server(db, entry, uint32_t(type), uint32_t(ssl));
    });
}

int db_insert_new_server(const mvsrv_conf_server *entry)
{
    int res = -1;
    in_transaction([&](sqlite3 *db) {
        stmt st;
        if (!prepare(db, "SELECT 1 FROM servers3 WHERE server_id = ?", &st))
            return false;
        sqlite3_bind_int64(st.s, 1, entry->server_id);
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_ROW) {
            log_error(db_log, "server id %u is another server's: %s:%hu not stored", unsigned(entry->server_id),
                      entry->host, entry->port);
            res = 1;
            return false;
        }
        if (rc != SQLITE_DONE) {
            log_error(db_log, "unable to get servers: %s", sqlite3_errmsg(db));
            return false;
        }
        // Rules that a record gone left under the id (a calling-in server's
        // remembered connects) are no entry's: the new server starts
        // without them.
        if (!delete_server(db, entry->server_id) || !insert_server(db, entry, entry->server_id))
            return false;
        res = 0;
        return true;
    });
    return res;
}

int db_delete_server(uint32_t server_id)
{
    return in_transaction([&](sqlite3 *db) { return delete_server(db, server_id); });
}

int db_insert_device(uint32_t server_id, const mvsrv_conf_device *rule)
{
    return in_transaction([&](sqlite3 *db) { return insert_device(db, server_id, rule); });
}

int db_delete_device(uint32_t server_id, const mvsrv_conf_device *rule)
{
    return in_transaction([&](sqlite3 *db) { return delete_device(db, server_id, rule); });
}

int db_clear_device_password(uint32_t server_id, const mvsrv_conf_device *rule)
{
    return in_transaction([&](sqlite3 *db) { return clear_device_password(db, server_id, rule); });
}

int db_remember_device(uint32_t server_id, const mvsrv_conf_device *rule)
{
    int res = DB_REMEMBER_FAILED;
    if (in_transaction([&](sqlite3 *db) {
            res = remember_device(db, server_id, rule);
            return res != DB_REMEMBER_FAILED;
        }) != 0)
        return DB_REMEMBER_FAILED;
    return res;
}

int db_forget_device(uint32_t server_id, const mvsrv_conf_device *rule, uint32_t owner)
{
    return in_transaction([&](sqlite3 *db) { return delete_device(db, server_id, rule, owner); });
}

namespace {

// The rules of one server into *list: every one, or with key only those
// that may apply to a device like it.
int read_rules(uint32_t server_id, const mvsrv_conf_device *key, mvsrv_conf_device **list)
{
    *list = nullptr;
    db_handle h;
    if (!h.db)
        return -1;
    mvsrv_conf_server entry{};
    entry.server_id = server_id;
    mvsrv_conf c{};
    c.servers = &entry;
    if (!exec(h.db, "BEGIN", "unable to begin"))
        return -1;
    const int64_t only = server_id;
    const bool ok = key ? read_devices_for(h.db, &c, only, key) : read_devices(h.db, &c, &only);
    exec(h.db, "COMMIT", "unable to end reading");
    if (!ok) {
        db_free_rules(entry.devices);
        return -1;
    }
    *list = entry.devices;
    return 0;
}

} // namespace

int db_read_rules(uint32_t server_id, mvsrv_conf_device **list)
{
    return read_rules(server_id, nullptr, list);
}

int db_read_rules_for(uint32_t server_id, const mvsrv_conf_device *key, mvsrv_conf_device **list)
{
    return read_rules(server_id, key, list);
}

uint64_t db_work()
{
    return work_.load(std::memory_order_relaxed);
}

void db_free_rules(mvsrv_conf_device *list)
{
    while (list) {
        mvsrv_conf_device *next = list->next;
        delete list;
        list = next;
    }
}

// ---------------------------------------------------------------------------
// Remembered server certificates.

namespace {

std::string lower(const char *text)
{
    std::string s = text;
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// The database with the certificate table present (a database of an older
// release has none until now).
bool open_certs(db_handle &h)
{
    return h.db && exec(h.db, SQL_CREATE_CERTS, "unable to create");
}

} // namespace

int db_cert_get(const char *host, uint16_t port, std::string *sha256)
{
    db_handle h;
    if (!open_certs(h))
        return -1;
    stmt st;
    if (!prepare(h.db, "SELECT sha256 FROM known_certs WHERE host = ? AND port = ?", &st))
        return -1;
    const std::string key = lower(host);
    bind_text(st.s, 1, key.c_str());
    sqlite3_bind_int(st.s, 2, port);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW) {
        log_error(db_log, "unable to read: %s", sqlite3_errmsg(h.db));
        return -1;
    }
    const unsigned char *t = sqlite3_column_text(st.s, 0);
    *sha256 = t ? reinterpret_cast<const char *>(t) : "";
    return 1;
}

int db_cert_set(const char *host, uint16_t port, const char *sha256)
{
    const std::string key = lower(host);
    return in_transaction([&](sqlite3 *db) {
        stmt st;
        if (!exec(db, SQL_CREATE_CERTS, "unable to create") ||
            !prepare(db, "INSERT OR REPLACE INTO known_certs (host, port, sha256) VALUES (?, ?, ?)", &st))
            return false;
        bind_text(st.s, 1, key.c_str());
        sqlite3_bind_int(st.s, 2, port);
        bind_text(st.s, 3, sha256);
        if (sqlite3_step(st.s) != SQLITE_DONE) {
            log_error(db_log, "unable to insert: %s", sqlite3_errmsg(db));
            return false;
        }
        return true;
    });
}

int db_cert_clear(const char *host, int port)
{
    db_handle h;
    if (!open_certs(h))
        return -1;
    stmt st;
    const char *sql = port < 0 ? "DELETE FROM known_certs WHERE host = ?"
                               : "DELETE FROM known_certs WHERE host = ? AND port = ?";
    if (!prepare(h.db, sql, &st))
        return -1;
    const std::string key = lower(host);
    bind_text(st.s, 1, key.c_str());
    if (port >= 0)
        sqlite3_bind_int(st.s, 2, port);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        log_error(db_log, "unable to delete: %s", sqlite3_errmsg(h.db));
        return -1;
    }
    return sqlite3_changes(h.db);
}
