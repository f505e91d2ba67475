// The client daemon's context `mvsrv_ctx`: one per process, reached by every
// part of the daemon through its records; its construction (mvsrv_init), the
// application of the settings (mvsrv_apply_config), the daemon's log writers
// and the child reaper.
#pragma once

#include <stdint.h>

#include "client/accept-guard.h"
#include "client/conf.h"
#include "ctlproto/mqui-defs.h"
#include "runtime/log.h"

struct event;
struct event_base;
struct evdns_base;
struct evconnlistener;
struct mvsrv_server;
struct mvsrv_ui_session;
struct mvsrv_settings_job;
struct mvsrv_dscv_server;
struct mvsrv_urb_table;

#define MVSRV_PRODUCT "Tessary Client"
#define MVSRV_VERSION "6.2.0.5"
#define MVSRV_LOG_FORMAT "%v: %D: %F: %m%n"
#define MVSRV_SERVER_TABLE_START 100
#define MVSRV_ZOMBIE_PERIOD_S 2

// Event priorities of the daemon's loop: the devices' data path (the kernel
// link, the server connections, timers) and root's front ends run first;
// other users' front ends run when those have nothing to do, one request of
// one connection per turn of the loop, so that a flood of requests cannot
// take the loop from the devices.
#define MVSRV_PRIORITIES 3
#define MVSRV_PRIORITY_USERS 2

struct mvsrv_ctx {
    event_base *base;
    evdns_base *dns;
    event *zombie_tmr;
    log_ctx logger;
    mvsrv_conf *conf;
    uint32_t ssl_version;

    int ui_fd;                      // control socket, -1 while closed
    event *ui_ev;
    mvsrv_ui_session *ui_first, *ui_last;
    mvsrv_settings_job *settings_job; // an import or export under way (client/ui-file.cpp), or none

    mvsrv_server **servers;         // indexed by server id
    uint32_t servers_cap;
    uint32_t servers_count;
    // One bit per server id the settings database holds for an entry
    // (mvsrv_server_settings_ids).
    uint64_t settings_ids[(MQUI_SERVER_IDS + 63) / 64];

    int dscv_fd;                    // discovery socket, -1 while closed
    event *dscv_ev;
    mvsrv_dscv_server *dscv_first, *dscv_last;
    uint32_t dscv_last_id;
    // Datagrams of a wrong size: the timer that ends the current report
    // interval (pending while one runs), how many came in it after the
    // first, and the size of the last of them.
    event *dscv_bad_tmr;
    uint32_t dscv_bad_count;
    int dscv_bad_last;

    int hcd_fd;                     // kernel link, -1 while closed
    event *hcd_ev;
    mvsrv_urb_table *urbs;          // requests in flight to servers (client/urb.h)

    evconnlistener *cb_listener;
    mvsrv_accept_guard cb_guard;    // its accept failures
    event *cb_resume_tmr;           // re-enables it after a pause, or none
    // Bounds of calling-in servers (0: the default of client/server-cb.h,
    // which mvsrv_init sets): records in all, records per caller address,
    // and calls per caller address still being set up.
    uint32_t cb_max_calls;
    uint32_t cb_max_calls_per_addr;
    uint32_t cb_max_pending_per_addr;
    uint32_t cb_refused;            // calls refused by these bounds
    uint32_t cb_refused_logged;     // cb_refused at the last report
    int64_t cb_refused_logged_at;   // time of the last report, 0 = none
    mvsrv_accept_guard ui_guard;    // accept failures of the control socket

    uint32_t keepalive_timeout;     // seconds, 0 = not set
    uint32_t ping_interval;
    // Kernel link lost: the delay before the next attempt to reopen it (s)
    // and its timer.
    uint32_t hcd_lost;              // the link went away and is not back yet
    uint32_t hcd_retry_s;
    event *hcd_retry_tmr;
    // How long a cancelled request waits for its server (ms), 0 = default.
    uint32_t cancel_timeout_ms;

    // The log file the file writer appends to (a copy: the settings record
    // may be replaced while the writer is in use).
    char log_path[CONF_PATH_SIZE];
    // SIGTERM and SIGINT: stop the event loop.
    event *stop_ev[2];
};

// The -v level (-1 when the option was not given).
extern int log_level_option;

int mvsrv_init(mvsrv_ctx *ctx, int level);
// Releases what mvsrv_init built (after the event loop has returned).
void mvsrv_deinit(mvsrv_ctx *ctx);
int mvsrv_apply_config(mvsrv_ctx *ctx);
void set_zombie_tmr(mvsrv_ctx *ctx);

int mvsrv_stderr_writer(int level, const char *line, void *value);
int mvsrv_syslog_writer(int level, const char *line, void *value);
int mvsrv_file_writer(int level, const char *line, void *value);
void mvsrv_log_setup(log_ctx *log, const char *format, int level);
