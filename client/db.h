// The client daemon's settings database "/etc/mqtessar.db" (SQLite 3):
// general5 (log, TLS and callback settings), servers3 (configured servers)
// and devices4 (their device rules), with rule_owners (which of the rules
// ordinary users' commands remembered, and whose they are). Every
// operation opens the database and closes it again; every value is passed
// as a bound parameter.
#pragma once

#include <stdint.h>

#include <string>

#include "client/conf.h"

struct log_ctx;
struct sqlite3;

#define DB_PATH "/etc/mqtessar.db"
#define DB_MAX_SERVERS CONF_MAX_SERVERS

// Keeps the logger for every later message, creates the database file
// (owner-only) and its tables when missing, and the indexes by which a
// rule's rows are found. Failures are only logged.
void db_init(log_ctx *log);
// Another database file in place of DB_PATH (tests).
void db_set_path(const char *path);
const char *db_path();

int db_create_tables(sqlite3 *db);

// Clears conf and fills it from the three tables. 0 or -1.
int db_read_all(mvsrv_conf *conf);
// Replaces the whole database contents by conf, in one transaction: either
// every row is written or the old contents stay. Every rule of conf is
// stored, in its order (rules that share an identity included). The server
// entries are numbered 0, 1, 2 ... in list order and their server ids set to
// these numbers. 0 or -1.
int db_update(mvsrv_conf *conf);
// An import's settings stored in two steps, so that the long one keeps off
// the daemon's loop: db_stage writes conf's servers and rules into a
// database of their own in memory (any thread; the settings database is
// not touched), db_take_staged then puts them and conf's general settings
// in place of the database contents in one transaction, as db_update does,
// copying rows only. db_stage: nullptr when it failed (after the message).
// db_take_staged frees `staged` and numbers conf's entries as db_update
// does; 0, or -1 with the old contents kept.
struct db_staged;
db_staged *db_stage(const mvsrv_conf *conf);
int db_take_staged(db_staged *staged, mvsrv_conf *conf);
void db_staged_free(db_staged *staged);
// Replaces the general5 row by the general settings of conf. 0 or -1.
int db_update_general(const mvsrv_conf *conf);

// Single entries and rules, each in its own transaction. 0 or -1; callers may
// go on with their in-memory change when they fail.
int db_insert_server(const mvsrv_conf_server *entry);
// Stores an edited entry in place of the one under its id, keeping what an
// edit does not carry: a stored entry of the same kind (both calling-in or
// both dialled) keeps its type (auto, manual or unset) and its own TLS
// setting; without one, or over one of the other kind, the entry goes in as
// it is. The id's rules stay.
int db_edit_server(const mvsrv_conf_server *entry);
// Stores the entry of a server just added, under an id that no entry holds:
// rules left under that id by no entry go. 0; 1 when an entry holds the id
// (nothing written); -1 when it failed.
int db_insert_new_server(const mvsrv_conf_server *entry);
int db_delete_server(uint32_t server_id);
// Replaces every rule of the server with the rule's identity (its ids and
// serial, or its ids and location when it has no serial) by the rule, with
// its owner.
int db_insert_device(uint32_t server_id, const mvsrv_conf_device *rule);
// Deletes every rule of the server with the rule's identity.
int db_delete_device(uint32_t server_id, const mvsrv_conf_device *rule);

// Rules an ordinary user's commands keep, per server: the oldest one goes
// for a new one beyond this.
#define DB_USER_RULES_MAX 16u

enum db_remember_result {
    DB_REMEMBER_FAILED = -1,
    DB_REMEMBER_STORED = 0,
    DB_REMEMBER_SAME = 1,  // the very rule is stored already: nothing written
    DB_REMEMBER_TAKEN = 2, // a rule of another owner has the identity: nothing written
};
// Stores a rule a connect command remembered, for rule->owner. The
// administrator's replaces every rule with its identity. An ordinary
// user's replaces only that user's own: it is not stored when a rule of
// another owner has the identity, and the user's oldest rules of the server
// go beyond DB_USER_RULES_MAX. Nothing is written when the same rule is
// stored already.
int db_remember_device(uint32_t server_id, const mvsrv_conf_device *rule);
// Forgets the rules with the rule's identity that `owner` may forget: every
// one for the administrator, only the user's own remembered ones for an
// ordinary user.
int db_forget_device(uint32_t server_id, const mvsrv_conf_device *rule, uint32_t owner);
// The remembered rules with the rule's identity that belong to rule->owner
// (none read from a settings file) lose their password when it is the
// rule's password.
int db_clear_device_password(uint32_t server_id, const mvsrv_conf_device *rule);
// The rules of one server with their owners, in row order, into *list
// (released with db_free_rules). 0 or -1.
int db_read_rules(uint32_t server_id, mvsrv_conf_device **list);
// Only the rules of the server that may apply to a device with key's ids,
// serial and location (each of them any or the device's own), with their
// owners, in row order: what a connect looks up, found through an index
// without reading the other rules. 0 or -1.
int db_read_rules_for(uint32_t server_id, const mvsrv_conf_device *key, mvsrv_conf_device **list);
void db_free_rules(mvsrv_conf_device *list);

// The steps the database engine ran for this process's statements so far:
// a measure of the work, which grows with the rows a statement reads (a
// whole table's scan as much as its rows), for tests and figures.
uint64_t db_work();

// Certificates remembered on first use (table known_certs, which databases
// of older releases get when first used): the SHA-256 fingerprint of the
// certificate first seen from the server record with this host (letter
// case ignored) and port. Get: 1 found, 0 none, -1 failure. Set: 0 or -1.
// Clear (port -1: every port of the host): the number of fingerprints
// removed, or -1.
int db_cert_get(const char *host, uint16_t port, std::string *sha256);
int db_cert_set(const char *host, uint16_t port, const char *sha256);
int db_cert_clear(const char *host, int port);

// Reads up to count class triples "0x%02x:0x%02x:0x%02x" separated by one
// blank; the number read.
int db_parse_cls(const char *text, int count, mvsrv_conf_class *out);

// The eight location bytes as the stored 64-bit number (bus most
// significant) and back.
int64_t db_location_encode(const uint8_t location[8]);
void db_location_decode(int64_t value, uint8_t location[8]);
