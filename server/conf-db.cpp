/*
 * Keeps the daemon's options, sharing rules and callback connections in an SQLite file and loads
 * them back into the in-memory lists. Each public operation opens its own Db, prepares Stmt
 * objects after it and lets scope close them in reverse order, so statements are finalized and any
 * open Transaction rolled back before the connection closes. Whole-table rewrites go through
 * write_transaction, which deletes and re-inserts rows inside one BEGIN IMMEDIATE transaction.
 * Loaders read rows in rowid order, check each one and skip bad rows with a warning.
 * conf_db_share_mode changes rule_list and the device entry only after its database write has
 * succeeded.
 */
#include "server/conf-db.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/conf-limits.h"
#include "server/core-hooks.h"
#include "server/net-cbc.h"
#include "server/devmgr.h"
#include "server/devusb.h"
#include "server/srvglobals.h"

// Read by Db::open on every open, so changing it redirects all later operations.
const char *conf_db_file = CONF_DB_PATH;
// Filled by db_opt_read_all at start-up and read by conf_get_ping_options.
daemon_option_list option_list = {nullptr};

namespace {

const char TAB_OPT_SCHEMA[] = "CREATE TABLE IF NOT EXISTS tab_opt (\"key\" TEXT, value TEXT)";
// Fifteen columns in this order; db_read_all rejects a table with any other count, and
// rule_from_row reads them by position.
const char TAB_DEV_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS tab_dev (id INTEGER, name TEXT, vid INTEGER, pid INTEGER, "
    "rev INTEGER, serial TEXT, location INTEGER, cls INTEGER, subcls INTEGER, prot INTEGER, "
    "flags INTEGER, override_serial TEXT, override_name TEXT, password TEXT, "
    "\"interface\" INTEGER)";
const char TAB_CBC_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS tab_cbc (id INTEGER, prot_id INTEGER, host TEXT, "
    "port INTEGER, message TEXT, passwd TEXT)";

// Parameter numbers follow the column order of TAB_DEV_SCHEMA.
const char INSERT_DEV[] =
    "INSERT INTO tab_dev (id, name, vid, pid, rev, serial, location, cls, subcls, prot, flags, "
    "override_serial, override_name, password, \"interface\") "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
const char INSERT_OPT[] = "INSERT INTO tab_opt (\"key\", value) VALUES (?1, ?2)";

const char KEEPALIVE_TIMEOUT[] = "keepalive-timeout";
const char KEEPALIVE_INTERVAL[] = "keepalive-interval";

// A prepared statement, finalized when it goes out of scope.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    // Finalizing a null statement does nothing, so a failed prepare needs no special case.
    ~Stmt() { sqlite3_finalize(s_); }
    sqlite3_stmt **out() { return &s_; }
    sqlite3_stmt *get() const { return s_; }

private:
    sqlite3_stmt *s_ = nullptr;
};

// Makes a file that holds passwords owner-only, whoever created it.
void make_private(const std::string &path, bool create)
{
    int flags = O_RDWR | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
        fchmod(fd, 0600);
    close(fd);
}

// One open of the database, closed when it goes out of scope.
class Db {
public:
    Db() = default;
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    // Closing a null handle does nothing. Statements must already be finalized, which is why every
    // Stmt is declared after its Db.
    ~Db() { sqlite3_close(db_); }

    // 0, or -EIO after "unable to open" has been logged.
    int open()
    {
        std::string path = conf_db_file;
        // Created owner-only before SQLite sees it; SQLite gives its journal
        // the database's permissions.
        make_private(path, true);
        // Journal files are only fixed if they already exist; create is false so none is made
        // here.
        for (const char *suffix : {"-journal", "-wal"}) make_private(path + suffix, false);
        int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 nullptr);
        if (rc != SQLITE_OK) {
            log_error(&logger, "unable to open '%s': %s", path.c_str(),
                      db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            sqlite3_close(db_);
            db_ = nullptr;
            return -EIO;
        }
        // Waits up to 2000 ms for a lock held by another connection before a statement fails with
        // a busy error.
        sqlite3_busy_timeout(db_, 2000);
        sqlite3_extended_result_codes(db_, 1);
        return 0;
    }

    sqlite3 *get() const { return db_; }
    const char *error() const { return sqlite3_errmsg(db_); }

    // A statement without parameters (schema, transaction control).
    int exec(const char *sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

    int prepare(const char *sql, Stmt &st)
    {
        return sqlite3_prepare_v2(db_, sql, -1, st.out(), nullptr);
    }

    // Creates the tables that are missing; 0 or -EIO.
    int create(const char *schema)
    {
        Stmt st;
        int rc = prepare(schema, st);
        if (rc == SQLITE_NOMEM) {
            log_error(&logger, "no free memory");
            return -ENOMEM;
        }
        // A schema statement completes in one step, so anything other than SQLITE_DONE is a
        // failure, a failed prepare included.
        if (rc == SQLITE_OK) rc = sqlite3_step(st.get());
        if (rc != SQLITE_DONE) {
            log_error(&logger, "unable to create: %s", error());
            return -EIO;
        }
        return 0;
    }

    int create_all()
    {
        // Stops at the first table that cannot be created; the tables before it stay created.
        for (const char *schema : {TAB_OPT_SCHEMA, TAB_DEV_SCHEMA, TAB_CBC_SCHEMA}) {
            int r = create(schema);
            if (r) return r;
        }
        return 0;
    }

    // 1 when the table exists, 0 when not, -1 when the check failed.
    int table_exists(const char *name)
    {
        Stmt st;
        if (prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1", st) !=
            SQLITE_OK) {
            log_warning(&logger, "unable to get table list: %s", error());
            return -1;
        }
        // SQLITE_STATIC is enough because name outlives the single step below.
        sqlite3_bind_text(st.get(), 1, name, -1, SQLITE_STATIC);
        if (sqlite3_step(st.get()) != SQLITE_ROW) {
            log_warning(&logger, "unable to get table list: %s", error());
            return -1;
        }
        // count(*) always yields one row: 0 means no such table.
        if (sqlite3_column_int(st.get(), 0) == 0) {
            log_debug(&logger, "table '%s' not found", name);
            return 0;
        }
        return 1;
    }

private:
    sqlite3 *db_ = nullptr;
};

// A write transaction: rolled back unless committed.
class Transaction {
public:
    explicit Transaction(Db &db) : db_(db) {}
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction()
    {
        // Reached when begin succeeded but commit was never reached or failed, so a half-written
        // rewrite is undone.
        if (open_) db_.exec("ROLLBACK");
    }
    int begin()
    {
        // IMMEDIATE takes the write lock at the start, so a competing writer makes begin fail
        // (after the busy timeout) rather than a later insert.
        if (db_.exec("BEGIN IMMEDIATE") != SQLITE_OK) {
            log_error(&logger, "unable to begin a transaction: %s", db_.error());
            return -EIO;
        }
        open_ = true;
        return 0;
    }
    int commit()
    {
        if (db_.exec("COMMIT") != SQLITE_OK) {
            log_error(&logger, "unable to commit: %s", db_.error());
            return -EIO;
        }
        open_ = false;
        return 0;
    }

private:
    Db &db_;
    bool open_ = false;
};

// Opens the database for a write, with every table in place.
int open_for_write(Db &db)
{
    // Creating missing tables before a write lets the first write into a fresh file succeed.
    int r = db.open();
    if (r) return r;
    return db.create_all();
}

// A text column, at most size - 1 bytes; NULL reads as "".
void column_text(sqlite3_stmt *st, int col, char *out, size_t size)
{
    const unsigned char *t = sqlite3_column_text(st, col);
    // strnlen stops at size - 1, so the copy never passes the buffer even when SQLite's text is
    // longer.
    size_t n = t ? strnlen(reinterpret_cast<const char *>(t), size - 1) : 0;
    if (n) memcpy(out, t, n);
    out[n] = '\0';
}

// Copies text into a fixed field, cut to size - 1 bytes.
void copy_text(char *out, size_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

// Rule name for log lines (the logger escapes it; never the password).
std::string rule_label(const share_rule *r)
{
    // The name field may fill its whole size without a terminator; strnlen bounds it.
    return std::to_string(r->id) + " " + std::string(r->name, strnlen(r->name, sizeof r->name));
}

// Binds either the id or the key as parameter 1; with neither, the statement must have no
// parameters, as the unconditional deletes do.
int delete_rows(Db &db, const char *sql, bool bind_id, uint32_t id, const char *key = nullptr)
{
    Stmt st;
    int rc = db.prepare(sql, st);
    if (rc == SQLITE_OK) {
        if (bind_id) sqlite3_bind_int64(st.get(), 1, id);
        if (key) sqlite3_bind_text(st.get(), 1, key, -1, SQLITE_STATIC);
        rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to delete: %d: %s", rc, db.error());
        return -EIO;
    }
    return 0;
}

int insert_rule(Db &db, const share_rule *r)
{
    Stmt st;
    int rc = db.prepare(INSERT_DEV, st);
    if (rc == SQLITE_OK) {
        sqlite3_stmt *s = st.get();
        sqlite3_bind_int64(s, 1, r->id);
        // Each text length comes from strnlen over the field's size, so fixed fields without a
        // terminator are read only within bounds. SQLITE_STATIC holds because *r outlives the
        // step.
        sqlite3_bind_text(s, 2, r->name, int(strnlen(r->name, sizeof r->name)), SQLITE_STATIC);
        // Signed ids go in as their unsigned 32-bit value: a vid of -1 is stored as 4294967295 and
        // rule_from_row turns it back into -1.
        sqlite3_bind_int64(s, 3, uint32_t(r->vid));
        sqlite3_bind_int64(s, 4, uint32_t(r->pid));
        sqlite3_bind_int64(s, 5, uint32_t(r->rev));
        sqlite3_bind_text(s, 6, r->serial, int(strnlen(r->serial, sizeof r->serial)),
                          SQLITE_STATIC);
        // Bus and ports are packed into one integer (see conf_location_encode) and stored as its
        // signed 64-bit image.
        sqlite3_bind_int64(s, 7, int64_t(conf_location_encode(r->bus, r->ports, r->port_count)));
        sqlite3_bind_int64(s, 8, r->cls);
        sqlite3_bind_int64(s, 9, r->subclass);
        sqlite3_bind_int64(s, 10, r->protocol);
        // rule_db_flags always sets DEV_FLAG_INTERFACE_MASK, so rows written here always hold
        // column 15 as a mask, never as an interface number.
        sqlite3_bind_int64(s, 11, rule_db_flags(r));
        sqlite3_bind_text(s, 12, r->override_serial,
                          int(strnlen(r->override_serial, sizeof r->override_serial)),
                          SQLITE_STATIC);
        sqlite3_bind_text(s, 13, r->override_name,
                          int(strnlen(r->override_name, sizeof r->override_name)), SQLITE_STATIC);
        sqlite3_bind_text(s, 14, r->password, int(strnlen(r->password, sizeof r->password)),
                          SQLITE_STATIC);
        sqlite3_bind_int64(s, 15, uint32_t(r->intf_mask));
        rc = sqlite3_step(s);
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to insert: %s", db.error());
        return -EIO;
    }
    return 0;
}

int insert_option(Db &db, const char *key, const char *value)
{
    Stmt st;
    int rc = db.prepare(INSERT_OPT, st);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(st.get(), 1, key, -1, SQLITE_STATIC);
        sqlite3_bind_text(st.get(), 2, value, -1, SQLITE_STATIC);
        rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to insert: %s", db.error());
        return -EIO;
    }
    return 0;
}

int write_options(Db &db, const daemon_option_list *options)
{
    // The loop runs only while r is 0, so a failed delete or insert stops it. The caller's
    // transaction then rolls back the whole table.
    int r = delete_rows(db, "DELETE FROM tab_opt", false, 0);
    for (const daemon_option *o = options->head; o && !r; o = o->next)
        r = insert_option(db, o->key, o->value);
    return r;
}

int write_rules(Db &db, const share_rule_list *rules)
{
    int r = delete_rows(db, "DELETE FROM tab_dev", false, 0);
    for (const share_rule *rule = rules->head; rule && !r; rule = rule->next)
        r = insert_rule(db, rule);
    return r;
}

// Runs `body(db)` inside one write transaction.
template <class Body>
int write_transaction(Body body)
{
    Db db;
    int r = open_for_write(db);
    if (r) return r;
    Transaction tx(db);
    r = tx.begin();
    // body runs only after begin succeeded. On any failure the Transaction's destructor rolls back
    // before Db closes, leaving the previous rows.
    if (!r) r = body(db);
    if (!r) r = tx.commit();
    return r;
}

// Decodes one tab_dev row into *r; false (with a warning naming the row)
// when the row does not describe a valid rule.
bool rule_from_row(sqlite3_stmt *st, int row, share_rule *r)
{
    // Starts from rule_init's defaults, so override_flags and share_mode are built up from known
    // values below.
    rule_init(r);
    r->id = uint32_t(sqlite3_column_int64(st, 0));
    column_text(st, 1, r->name, sizeof r->name);
    const int64_t vid = sqlite3_column_int64(st, 2), pid = sqlite3_column_int64(st, 3),
                  rev = sqlite3_column_int64(st, 4);
    r->vid = int32_t(uint32_t(vid));
    r->pid = int32_t(uint32_t(pid));
    r->rev = int32_t(uint32_t(rev));
    column_text(st, 5, r->serial, sizeof r->serial);
    conf_location_decode(uint64_t(sqlite3_column_int64(st, 6)), &r->bus, r->ports,
                         &r->port_count);
    r->cls = uint16_t(sqlite3_column_int64(st, 7));
    r->subclass = uint16_t(sqlite3_column_int64(st, 8));
    r->protocol = uint16_t(sqlite3_column_int64(st, 9));
    const uint32_t flags = uint32_t(sqlite3_column_int64(st, 10));
    column_text(st, 11, r->override_serial, sizeof r->override_serial);
    column_text(st, 12, r->override_name, sizeof r->override_name);
    column_text(st, 13, r->password, sizeof r->password);
    const uint32_t intf = uint32_t(sqlite3_column_int64(st, 14));

    // DEV_FLAG_SHARE is tested first, so a row carrying both SHARE and NEVER loads as shared.
    if (flags & DEV_FLAG_SHARE) r->share_mode = SHARE_MODE_SHARE;
    else if (flags & DEV_FLAG_NEVER) r->share_mode = SHARE_MODE_NEVER;
    else r->share_mode = SHARE_MODE_NONE;
    if (flags & DEV_FLAG_POSTPONE) r->share_mode |= SHARE_MODE_POSTPONE;
    r->takeaway = (flags & DEV_FLAG_TAKEAWAY) ? 1 : 0;
    // The flag stores the negation: a row without DEV_FLAG_NO_RESET allows resets.
    r->reset_allowed = (flags & DEV_FLAG_NO_RESET) ? 0 : 1;
    if (flags & DEV_FLAG_OVERRIDE_NAME) r->override_flags |= RULE_OVERRIDE_NAME;
    if (flags & DEV_FLAG_OVERRIDE_SERIAL) r->override_flags |= RULE_OVERRIDE_SERIAL;
    // A row without the mask bit holds an interface number, which becomes a one-bit mask: a stored
    // 2 gives mask 0x4. Only the low five bits count, so 33 also gives 0x2.
    if (flags & DEV_FLAG_INTERFACE_MASK) r->intf_mask = int32_t(intf);
    else r->intf_mask = int32_t(1u << (intf & 31));

    // rule_score runs first; any non-zero result rejects the row before the range checks.
    uint32_t err = rule_score(r);
    if (err) {
        log_warning(&logger, "row %d, rule %s: configuration rule error: 0x%x; row skipped", row,
                    rule_label(r).c_str(), err);
        return false;
    }
    // Values a device can never have, which a configuration file could not
    // carry either.
    auto id16 = [](int32_t v) { return v == -1 || (v >= 0 && v <= 0xFFFF); };
    auto cls8 = [](uint16_t v) { return v == 0xFFFF || v <= 0xFF; };
    // A bus or port of 0xFF makes the row invalid.
    bool ports_ok = r->bus != 0xFF;
    for (int i = 0; i < r->port_count; i++) ports_ok = ports_ok && r->ports[i] != 0xFF;
    if (!id16(r->vid) || !id16(r->pid) || !id16(r->rev) || !cls8(r->cls) ||
        !cls8(r->subclass) || !cls8(r->protocol) || !ports_ok || r->id == 0) {
        log_warning(&logger, "row %d, rule %s: value out of range; row skipped", row,
                    rule_label(r).c_str());
        return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Encodings.

uint64_t conf_location_encode(uint8_t bus, const uint8_t ports[7], uint8_t port_count)
{
    // Bus in bits 56 to 63 and port i in the byte at 48 - 8*i. Bus 3 with ports {1, 4} encodes as
    // 0x0301040000000000. Ports past RULE_MAX_PORTS are dropped.
    uint64_t code = uint64_t(bus) << 56;
    for (int i = 0; i < port_count && i < RULE_MAX_PORTS; i++)
        code |= uint64_t(ports[i]) << (48 - 8 * i);
    return code;
}

void conf_location_decode(uint64_t code, uint8_t *bus, uint8_t ports[7], uint8_t *port_count)
{
    *bus = uint8_t(code >> 56);
    // Ports past the decoded count read as 0.
    memset(ports, 0, RULE_MAX_PORTS);
    uint8_t n = 0;
    while (n < RULE_MAX_PORTS) {
        uint8_t p = uint8_t(code >> (48 - 8 * n));
        // A zero byte ends the port list, so a port numbered 0 cuts off every port after it.
        if (!p) break;
        ports[n++] = p;
    }
    *port_count = n;
}

uint32_t rule_db_flags(const share_rule *r)
{
    uint32_t f = DEV_FLAG_INTERFACE_MASK;
    // Only the mode bits decide SHARE or NEVER; the postpone bit is tested on its own.
    const uint32_t mode = r->share_mode & SHARE_MODE_MASK;
    if (mode == SHARE_MODE_SHARE) f |= DEV_FLAG_SHARE;
    if (mode == SHARE_MODE_NEVER) f |= DEV_FLAG_NEVER;
    if (r->share_mode & SHARE_MODE_POSTPONE) f |= DEV_FLAG_POSTPONE;
    if (r->takeaway == 1) f |= DEV_FLAG_TAKEAWAY;
    if (r->reset_allowed == 0) f |= DEV_FLAG_NO_RESET;
    if (r->override_flags & RULE_OVERRIDE_NAME) f |= DEV_FLAG_OVERRIDE_NAME;
    if (r->override_flags & RULE_OVERRIDE_SERIAL) f |= DEV_FLAG_OVERRIDE_SERIAL;
    return f;
}

bool conf_parse_number(const char *text, uint64_t max, uint64_t *out)
{
    // An empty or null text is refused rather than read as 0.
    if (!text || !*text) return false;
    unsigned base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        if (!*p) return false;
    } else if (p[0] == '0') {
        base = 8;
    }
    uint64_t v = 0;
    for (; *p; p++) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
        else if (*p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
        else return false;
        if (d >= base) return false;
        // Refuses before multiplying, so v never passes max: with max 255 in decimal, v 25 and
        // digit 5 give 255 (accepted), while digit 6 fails since (255 - 6) / 10 = 24 is less than
        // 25.
        if (v > (max - d) / base) return false;
        v = v * base + d;
    }
    *out = v;
    return true;
}

// ---------------------------------------------------------------------------
// Option list.

int option_list_push(daemon_option_list *list, const char *key, const char *value)
{
    // nothrow new turns an allocation failure into -ENOMEM instead of an exception.
    auto *o = new (std::nothrow) daemon_option;
    if (!o) return -ENOMEM;
    copy_text(o->key, sizeof o->key, key);
    copy_text(o->value, sizeof o->value, value);
    // Pushing at the head reverses insertion order: options pushed in rowid order end up newest
    // first.
    o->next = list->head;
    list->head = o;
    return 0;
}

void option_list_free(daemon_option_list *list)
{
    daemon_option *o = list->head;
    while (o) {
        daemon_option *next = o->next;
        delete o;
        o = next;
    }
    list->head = nullptr;
}

void option_list_move(daemon_option_list *to, daemon_option_list *from)
{
    // Nodes already in `to` are freed, not merged; `from` is left empty and owns nothing.
    option_list_free(to);
    to->head = from->head;
    from->head = nullptr;
}

void conf_get_ping_options(int *timeout, int *interval)
{
    int t = -1, i = -1;
    for (const daemon_option *o = option_list.head; o; o = o->next) {
        uint64_t v;
        // Values that do not parse as a number up to INT32_MAX are skipped and leave the setting
        // at -1.
        if (!conf_parse_number(o->value, INT32_MAX, &v)) continue;
        // Every match overwrites, so of duplicate keys the one nearest the list's end wins; after
        // loading, that is the oldest row.
        if (strcmp(o->key, KEEPALIVE_TIMEOUT) == 0) t = int(v);
        else if (strcmp(o->key, KEEPALIVE_INTERVAL) == 0) i = int(v);
    }
    if (timeout) *timeout = t;
    if (interval) *interval = i;
}

// ---------------------------------------------------------------------------
// Loading.

void conf_init(void)
{
    {
        // The inner scope closes this connection before each loader opens its own. Table creation
        // failures are only logged, and loading goes ahead anyway.
        Db db;
        if (db.open() == 0) {
            db.create(TAB_OPT_SCHEMA);
            db.create(TAB_DEV_SCHEMA);
            db.create(TAB_CBC_SCHEMA);
        }
    }
    // Both lists are emptied before reloading so a repeated call does not duplicate entries.
    option_list_free(&option_list);
    db_opt_read_all();
    rule_list_free(&rule_list);
    db_read_all();
    db_cbc_read_all();
}

int db_read_all(void)
{
    Db db;
    int r = db.open();
    if (r) return r;
    int exists = db.table_exists("tab_dev");
    // A missing table is not an error: nothing is loaded and 0 is returned. A failed check gives
    // -EIO.
    if (exists <= 0) return exists < 0 ? -EIO : 0;
    Stmt st;
    if (db.prepare("SELECT * FROM tab_dev ORDER BY rowid", st) != SQLITE_OK) {
        log_error(&logger, "unable to get configuration rules: %s", db.error());
        return -EIO;
    }
    // SELECT * makes the count the table's own, so a table with extra or missing columns is
    // refused as a whole.
    if (sqlite3_column_count(st.get()) != 15) {
        log_error(&logger, "wrong column number: %i", sqlite3_column_count(st.get()));
        return -EIO;
    }
    int rc, row = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        row++;
        share_rule rule;
        // rule lives on the stack, so a valid row is duplicated before it joins the list. An
        // allocation failure stops loading and keeps the rules already appended.
        if (!rule_from_row(st.get(), row, &rule)) continue;
        share_rule *copy = rule_dup(&rule);
        if (!copy) {
            log_error(&logger, "no free memory");
            return -ENOMEM;
        }
        // Appending in rowid order keeps rules in the order they were stored.
        rule_list_append(&rule_list, copy);
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to get all configuration rules: %s", db.error());
        return -EIO;
    }
    return 0;
}

int db_opt_read_all(void)
{
    Db db;
    int r = db.open();
    if (r) return r;
    int exists = db.table_exists("tab_opt");
    if (exists <= 0) return exists < 0 ? -EIO : 0;
    Stmt st;
    if (db.prepare("SELECT * FROM tab_opt ORDER BY rowid", st) != SQLITE_OK) {
        log_error(&logger, "unable to get daemon options: %s", db.error());
        return -EIO;
    }
    if (sqlite3_column_count(st.get()) != 2) {
        log_error(&logger, "wrong column number: %i", sqlite3_column_count(st.get()));
        return -EIO;
    }
    int rc, row = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        row++;
        char key[OPTION_TEXT_SIZE], value[OPTION_TEXT_SIZE];
        column_text(st.get(), 0, key, sizeof key);
        column_text(st.get(), 1, value, sizeof value);
        // The key and value have already been cut to 511 bytes, so the check applies to the cut
        // text.
        if (!conf_option_valid(key, value)) {
            log_warning(&logger, "row %d, daemon option '%s': invalid option; row skipped", row, key);
            continue;
        }
        if (option_list_push(&option_list, key, value) != 0) {
            log_error(&logger, "no free memory");
            return -ENOMEM;
        }
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to get all daemon options: %s", db.error());
        return -EIO;
    }
    return 0;
}

int db_cbc_read_all(void)
{
    Db db;
    int r = db.open();
    if (r) return r;
    int exists = db.table_exists("tab_cbc");
    if (exists <= 0) return exists < 0 ? -EIO : 0;
    Stmt st;
    if (db.prepare("SELECT * FROM tab_cbc ORDER BY rowid", st) != SQLITE_OK) {
        log_error(&logger, "unable to get configuration rules: %s", db.error());
        return -EIO;
    }
    if (sqlite3_column_count(st.get()) != 6) {
        log_error(&logger, "wrong column number: %i", sqlite3_column_count(st.get()));
        return -EIO;
    }
    int rc, row = 0;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        row++;
        uint32_t id = uint32_t(sqlite3_column_int64(st.get(), 0));
        int32_t prot_id = int32_t(sqlite3_column_int64(st.get(), 1));
        // Column 4 (message) is not read here.
        int64_t port = sqlite3_column_int64(st.get(), 3);
        const unsigned char *host = sqlite3_column_text(st.get(), 2);
        const unsigned char *passwd = sqlite3_column_text(st.get(), 5);
        std::string h = host ? reinterpret_cast<const char *>(host) : "";
        std::string pw = passwd ? reinterpret_cast<const char *>(passwd) : "";
        // A row is skipped when its host is empty, its port falls outside 1 to 65535, or its id is
        // 0.
        if (h.empty() || port < 1 || port > 65535 || id == 0) {
            log_warning(&logger, "row %d, callback connection %u: invalid; row skipped", row, id);
            continue;
        }
        int res = net_cbc_alloc_client_with_prot_id(prot_id, h.c_str(), uint16_t(port),
                                                    pw.c_str(), &id);
        // A client that cannot be added is logged, and loading goes on with the next row.
        if (res != 0)
            log_error(&logger, "row %d, callback connection %u: callback client list error: %d",
                      row, id, res);
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to get all configuration rules: %s", db.error());
        return -EIO;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Rules and options.

int db_init(void)
{
    // Empties tab_dev and writes every rule of rule_list; a failure anywhere keeps the old table.
    return write_transaction([](Db &db) { return write_rules(db, &rule_list); });
}

int db_opt_init(void)
{
    return write_transaction([](Db &db) { return write_options(db, &option_list); });
}

int db_replace_settings(const daemon_option_list *options, const share_rule_list *rules)
{
    // Options are written first. A failed rules write also rolls back the options, so both tables
    // change together or not at all.
    return write_transaction([&](Db &db) {
        int r = write_options(db, options);
        return r ? r : write_rules(db, rules);
    });
}

int db_insert(const share_rule *rule)
{
    // A single insert without its own transaction; the statement alone is atomic.
    Db db;
    int r = open_for_write(db);
    return r ? r : insert_rule(db, rule);
}

int db_delete(uint32_t id)
{
    Db db;
    int r = open_for_write(db);
    return r ? r : delete_rows(db, "DELETE FROM tab_dev WHERE id = ?1", true, id);
}

int db_opt_insert(const char *key, const char *value)
{
    Db db;
    int r = open_for_write(db);
    return r ? r : insert_option(db, key, value);
}

int db_opt_delete(const char *key)
{
    Db db;
    int r = open_for_write(db);
    return r ? r : delete_rows(db, "DELETE FROM tab_opt WHERE \"key\" = ?1", false, 0, key);
}

int conf_db_share(devmgr_entry *entry)
{
    // Keeps whatever postpone bit the entry's current rule has and sets the base mode.
    return conf_db_share_mode(entry, SHARE_MODE_SHARE | (entry->rule.share_mode & SHARE_MODE_POSTPONE));
}

int conf_db_unshare(devmgr_entry *entry)
{
    return conf_db_share_mode(entry, SHARE_MODE_NONE | (entry->rule.share_mode & SHARE_MODE_POSTPONE));
}

int conf_db_share_mode(devmgr_entry *entry, uint32_t mode)
{
    const dev_info *device = &entry->dev->info;
    // When the applied rule already names this device, its row is replaced; otherwise a
    // device-specific rule is created and added.
    if (rule_names_device(&entry->rule, device)) {
        // The applied rule is the device's own: rewrite its row.
        share_rule updated = entry->rule;
        updated.share_mode = mode;
        int r = write_transaction([&](Db &db) {
            // Delete then insert inside one transaction, so a failed insert restores the old row.
            int res = delete_rows(db, "DELETE FROM tab_dev WHERE id = ?1", true, updated.id);
            return res ? res : insert_rule(db, &updated);
        });
        if (r) return r;
        // The list's rule becomes the stored row as a whole (interface
        // mask and password included), so that an export, the database
        // and the next start all hold what is enforced now.
        entry->rule = updated;
        for (share_rule *rule = rule_list.head; rule; rule = rule->next) {
            if (rule->id == updated.id) {
                // Copying the whole rule would overwrite the list links, so they are saved and put
                // back to keep the list intact.
                share_rule *next = rule->next, **prev_next = rule->prev_next;
                *rule = updated;
                rule->next = next;
                rule->prev_next = prev_next;
                break;
            }
        }
        return 0;
    }
    // A generic rule (or none): the device gets a rule of its own.
    share_rule *rule = rule_dup(&entry->rule);
    if (!rule) {
        log_error(&logger, "no free memory");
        return -ENOMEM;
    }
    rule->share_mode = mode;
    // The device's identity is filled in after the mode, so the duplicate becomes specific to this
    // device rather than generic.
    rule_from_device(rule, device);
    rule_score(rule);
    rule->id = rule_free_id();
    // rule_free_id returning 0 means no id is left; 0 is also the id rows are refused for when
    // loading.
    if (rule->id == 0) {
        log_error(&logger, "no free rule id");
        delete rule;
        return -EOVERFLOW;
    }
    std::snprintf(rule->name, sizeof rule->name, "[section %u]", rule->id);
    // The row is written before the list changes, so a failed write frees the rule and leaves
    // rule_list and the entry as they were.
    int r = db_insert(rule);
    if (r) {
        delete rule;
        return r;
    }
    rule_list_append(&rule_list, rule);
    // The entry gets a copy with cleared links, so it never points into rule_list.
    share_rule copy = *rule;
    copy.next = nullptr;
    copy.prev_next = nullptr;
    entry->rule = copy;
    return 0;
}

// ---------------------------------------------------------------------------
// Callback connections.

int conf_db_cbc_add(uint32_t id, const char *host, uint16_t port, const char *message,
                    const char *password)
{
    Db db;
    int r = open_for_write(db);
    if (r) return r;
    Stmt st;
    int rc = db.prepare("INSERT INTO tab_cbc (id, prot_id, host, port, message, passwd) "
                        "VALUES (?1, -1, ?2, ?3, ?4, ?5)",
                        st);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st.get(), 1, id);
        // Null strings are stored as empty text. Note that a row with an empty host is skipped
        // when loading.
        sqlite3_bind_text(st.get(), 2, host ? host : "", -1, SQLITE_STATIC);
        // prot_id starts as -1 in the statement and is set later by conf_db_cbc_set_prot_id.
        sqlite3_bind_int64(st.get(), 3, port);
        sqlite3_bind_text(st.get(), 4, message ? message : "", -1, SQLITE_STATIC);
        sqlite3_bind_text(st.get(), 5, password ? password : "", -1, SQLITE_STATIC);
        rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to insert: %s", db.error());
        return -EIO;
    }
    return 0;
}

int conf_db_cbc_remove(uint32_t id)
{
    Db db;
    int r = open_for_write(db);
    return r ? r : delete_rows(db, "DELETE FROM tab_cbc WHERE id = ?1", true, id);
}

int conf_db_cbc_set_prot_id(uint32_t id, int32_t prot_id)
{
    Db db;
    int r = open_for_write(db);
    if (r) return r;
    Stmt st;
    // An id with no row changes nothing and still returns 0, since the step yields SQLITE_DONE.
    int rc = db.prepare("UPDATE tab_cbc SET prot_id = ?1 WHERE id = ?2", st);
    if (rc == SQLITE_OK) {
        sqlite3_bind_int64(st.get(), 1, prot_id);
        sqlite3_bind_int64(st.get(), 2, id);
        rc = sqlite3_step(st.get());
    }
    if (rc != SQLITE_DONE) {
        log_error(&logger, "unable to update: %d: %s", rc, db.error());
        return -EIO;
    }
    return 0;
}
