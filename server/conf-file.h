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

// Import and export take the user a front end's request runs for (as):
// the file is opened, read, created, written and renamed with that user's
// identity only (as-user.h); NULL: the daemon's own.
//
// Import. 0; -2 when the file does not exist; -EACCES when the reader's
// rights do not reach it; -1 when it has errors or cannot be read
// completely; -12 when memory runs out; -EIO when the settings database
// cannot store it (nothing changes then) or the requester's identity cannot
// be taken; another negative errno when the file cannot be read. Every
// failure but -2 and a parse failure leaves its reason among the
// diagnostics (conf_diagnostics).
int conf_update(const char *path, const as_user_identity *as = nullptr);
// Verify: prints "Verification of configuration file: PATH" and, when the
// file has no errors, "Syntax OK" on standard output; the warnings go to
// the general logger. Returns the parse result (0 or negative); *warnings
// (when given) gets the number of warnings, errors included.
int conftest(const char *path, unsigned *warnings = nullptr);
// Export, through a temporary file in the same directory that replaces PATH
// only when complete (created owner-only). 0; the negative errno when the
// file cannot be created or renamed (-2: the directory does not exist;
// -EACCES: the writer's rights do not reach it; -EIO: the requester's
// identity cannot be taken); -1 when a line cannot be written or a value
// cannot be carried by the format.
int conf_save(const char *path, const as_user_identity *as = nullptr);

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
