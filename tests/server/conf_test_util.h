// Helpers of the settings tests: a private scratch directory for the
// database and the configuration files, and a capture of the general
// logger's lines.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_files.h"
#include "chan/deferred.h"
#include "chan/evt.h"
#include "server/conf-db.h"
#include "server/srvglobals.h"

namespace conf_test {

using test_files::read_file;
using test_files::write_file;

// Runs a shell command and returns its standard output.
inline std::string run(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

inline int log_capture(int, const char *line, void *value)
{
    static_cast<std::string *>(value)->append(line);
    return 0;
}

// Runs the daemon's main loop (descriptors and deferred actions) until
// pred() holds, at most timeout_ms. pred()'s last value.
template <class Pred>
bool run_loop_until(Pred pred, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        struct timeval wait = {0, 20000};
        evt_dispatch_timeout(nullptr, &wait);
        deferred_dispatch();
    }
    return true;
}

// Each test gets a fresh directory under the build tree (never the
// machine's /tmp), the database in it, empty settings and a logger whose
// lines land in `log`.
class ConfFixture : public ::testing::Test {
protected:
    std::string dir;
    std::string db;
    std::string log;

    void SetUp() override
    {
        std::string base = std::filesystem::current_path().string() + "/conf-scratch";
        std::filesystem::create_directories(base);
        std::string tmpl = base + "/XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        db = dir + "/mvtessar.db";
        conf_db_file_path = db;
        conf_db_file = conf_db_file_path.c_str();
        log_init(&logger);
        log_set_format(&logger, "%V: %m%n");
        log_set_writer(&logger, log_capture, &log);
        log_set_level(&logger, LOG_LEVEL_DEBUG);
        rule_list_free(&rule_list);
        option_list_free(&option_list);
    }

    void TearDown() override
    {
        rule_list_free(&rule_list);
        option_list_free(&option_list);
        log_set_writer(&logger, nullptr, nullptr);
        conf_db_file = CONF_DB_PATH;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Runs SQL on the database with the sqlite3 program; its output.
    std::string sql(const std::string &statements, int *status = nullptr)
    {
        std::string path = dir + "/statements.sql";
        write_file(path, statements);
        return run("sqlite3 -batch '" + db + "' < '" + path + "' 2>&1", status);
    }

private:
    std::string conf_db_file_path;
};

} // namespace conf_test
