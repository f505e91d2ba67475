// Server configuration file: the text form of the daemon options and the
// sharing rules, in the style of an INI file. conf_update imports a file
// (replacing every option and rule, in memory and in the settings
// database), conftest only verifies one, conf_save exports the current
// settings. Callback connections are not part of the file.
//
// An exported file always imports back to the same settings: a quoted text
// value (serial, override name and serial, password) carries bytes the
// format could not hold as they are (control characters, ";", "#", "=",
// "\", white space at its ends) as \xHH; "\\" and "\xHH" are read back in
// quoted values only.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "server/as-user.h"
#include "server/conf-db.h"

// The longest line, without its line feed.
constexpr size_t CONF_MAX_LINE = 511;

// Options and rules of the file being parsed (emptied before and after each
// import or verification).
extern daemon_option_list import_options;
extern share_rule_list import_rules;

// Import, with the daemon's rights. 0; -2 when the file does not exist;
// -EACCES when the reader's rights do not reach it; -1 when it has errors
// or cannot be read completely; -12 when memory runs out; -EIO when the
// settings database cannot store it (nothing changes then); another
// negative errno when the file cannot be read. Every failure but -2 and a
// parse failure leaves its reason among the diagnostics (conf_diagnostics).
int conf_update(const char *path);
// Verify: prints "Verification of configuration file: PATH" and, when the
// file has no errors, "Syntax OK" on standard output; the warnings go to
// the general logger. Returns the parse result (0 or negative); *warnings
// (when given) gets the number of warnings, errors included.
int conftest(const char *path, unsigned *warnings = nullptr);
// Export, with the daemon's rights, through a temporary file in the same
// directory that replaces PATH only when complete (created owner-only). 0;
// the negative errno when the file cannot be created or renamed (-2: the
// directory does not exist; -EACCES: the writer's rights do not reach it);
// -1 when a line cannot be written or a value cannot be carried by the
// format.
int conf_save(const char *path);

// Import and export for a front end's user who is not root: the file is
// opened, read, created, written and renamed with that user's identity
// only, in a child (as-user.h), while the main loop goes on. An import's
// text is parsed and put in force on the main loop once the child has read
// it all. done(arg, result) comes from the main loop, never from inside the
// call, with conf_update's or conf_save's result; besides those, -EIO when
// the requester's identity cannot be taken, -ETIMEDOUT when the file was
// not read or written within AS_USER_LIMIT_MS, -EAGAIN when the user's
// earlier children have not ended (an import's reason is among the
// diagnostics then). The call returns 0 with *task set, or the result at
// once (done is not called then).
struct conf_file_task;
using conf_file_done = void (*)(void *arg, int result);
int conf_import_as(const char *path, const as_user_identity &as, conf_file_done done, void *arg,
                   conf_file_task **task);
int conf_export_as(const char *path, const as_user_identity &as, conf_file_done done, void *arg,
                   conf_file_task **task);
// The caller no longer waits (its requester went away): the child is
// killed, nothing is put in force, done is not called; task is gone.
void conf_file_cancel(conf_file_task *task);

// The "LINE: MESSAGE: TEXT" lines (warnings and errors) of the last file
// read, in file order: what -V prints, shown to the user of a failed import.
const std::vector<std::string> &conf_diagnostics();
// Reads and parses a file into import_options and import_rules.
int conf_update_mode(const char *path);
// Parses a whole text. 0, -1 (errors) or -12.
int ini_parse(const char *text, size_t length);
// Logs "LINE: MESSAGE: TEXT" as a warning (a password's value hidden,
// control characters escaped).
void conf_warning_msg(const char *message, int line_number, std::string_view line);
