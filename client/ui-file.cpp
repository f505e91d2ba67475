// The control socket's import and export of the settings file. Reading and
// checking the file, storing its rules aside, or reading the database and
// writing the file, run on a thread of their own, so that the loop goes on
// meanwhile: devices' traffic, servers, notifications. Every front end's
// requests wait for the command's end, as they did while it ran on the loop.
// The import's outcome is then put in place on the loop: the stored rules
// copied into the settings database in one transaction, the servers set up
// again, the reply sent.
#include <event2/event.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "client/conf.h"
#include "client/db.h"
#include "client/mvsrv.h"
#include "client/server-cb.h"
#include "client/server.h"
#include "client/ui-int.h"
#include "client/ui.h"
#include "runtime/text-escape.h"

// What an import or export tells its front end besides its status (raw
// texts; escaped as they go out).
struct file_result {
    uint32_t status = MQUI_STATUS_OK;
    std::string reason;
    std::vector<std::string> left_out;
};

// One import or export under way (mvsrv_ctx::settings_job).
struct mvsrv_settings_job {
    mvsrv_ctx *ctx = nullptr;
    uint64_t session = 0; // the front end that asked (mvsrv_ui_session::serial)
    uint32_t tag = 0;
    bool import = false;
    std::string path;
    // What the thread leaves: the import's settings read (conf_update's
    // result) and stored aside; the export's outcome.
    mvsrv_conf *fresh = nullptr;
    int parsed = -1;
    db_staged *staged = nullptr;
    file_result result;
    // The thread, and the descriptor it tells its end through.
    pthread_t thread{};
    bool threaded = false;
    int done_fd = -1;
    event *done_ev = nullptr;

    ~mvsrv_settings_job()
    {
        if (done_ev)
            event_free(done_ev);
        if (done_fd >= 0)
            close(done_fd);
        conf_free(fresh);
        db_staged_free(staged);
    }
};

namespace {

// The long part of the command: the file read and checked and its rules
// stored aside, or the database read and the file written. Touches no
// daemon state.
void run(mvsrv_settings_job *job)
{
    if (job->import) {
        job->fresh = conf_alloc();
        if (!job->fresh) {
            job->result = {MQUI_STATUS_FAILED, "no free memory", {}};
            return;
        }
        job->parsed = conf_update(job->path.c_str(), job->fresh, &job->result.reason);
        if (job->parsed == 0)
            job->staged = db_stage(job->fresh);
        return;
    }
    mvsrv_conf *conf = conf_alloc();
    if (!conf) {
        job->result = {MQUI_STATUS_FAILED, "no free memory", {}};
        return;
    }
    conf_save_report report;
    if (db_read_all(conf) != 0)
        job->result = {MQUI_STATUS_FAILED, "the settings database could not be read (the daemon's log says why)", {}};
    else if (conf_save(job->path.c_str(), conf, &report) != 0)
        job->result = {MQUI_STATUS_FAILED, report.reason, {}};
    else
        job->result.left_out = std::move(report.left_out);
    conf_free(conf);
}

void *thread_main(void *arg)
{
    auto *job = static_cast<mvsrv_settings_job *>(arg);
    run(job);
    const uint64_t one = 1;
    while (write(job->done_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return nullptr;
}

// The import put in place: the stored rules into the settings database (when
// it refuses them, the running settings and records stay as they were, and
// so do its contents), then the servers set up again from the new settings.
file_result apply_import(mvsrv_settings_job *job)
{
    mvsrv_ctx *ctx = job->ctx;
    const char *path = job->path.c_str();
    if (!job->fresh) // no memory for the settings: nothing was read
        return job->result;
    if (job->parsed != 0) {
        log_warning(&ctx->logger, "settings file %s not imported: %s: the settings stay as they were", path,
                    job->parsed == 2 ? "not found" : job->result.reason.c_str());
        if (job->parsed == 2)
            return {MQUI_STATUS_NOT_FOUND, {}, {}};
        return {MQUI_STATUS_FAILED, job->result.reason, {}};
    }
    db_staged *staged = job->staged;
    job->staged = nullptr;
    if (!staged || db_take_staged(staged, job->fresh) != 0) {
        log_warning(&ctx->logger, "settings file %s not imported: the settings database did not take it", path);
        return {MQUI_STATUS_FAILED, "the settings database did not take the settings (the daemon's log says why)",
                {}};
    }
    for (uint32_t i = 0; i < ctx->servers_cap; i++) {
        if (!ctx->servers[i])
            continue;
        mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_REMOVED, i, nullptr);
        mvsrv_server_free(ctx, i);
    }
    conf_free(ctx->conf);
    ctx->conf = job->fresh;
    job->fresh = nullptr;
    if (ctx->conf->cb_port == 0)
        mvsrv_server_cb_close(ctx);
    const int applied = mvsrv_apply_config(ctx);
    for (uint32_t i = 0; i < ctx->servers_cap; i++)
        if (mvsrv_server *sv = ctx->servers[i])
            mvsrv_server_ui_notify(ctx, -1, MQUI_NOTIFY_SERVER_ADDED, i, sv);
    if (applied != 0)
        return {MQUI_STATUS_FAILED,
                "the settings are stored, but not every server of them could be set up (the daemon's log says "
                "which)",
                {}};
    log_info(&ctx->logger, "settings file %s imported", path);
    return job->result;
}

file_result export_outcome(mvsrv_settings_job *job)
{
    mvsrv_ctx *ctx = job->ctx;
    const file_result &r = job->result;
    if (r.status != MQUI_STATUS_OK) {
        log_warning(&ctx->logger, "settings not exported to %s: %s", job->path.c_str(), r.reason.c_str());
        return r;
    }
    for (const std::string &t : r.left_out)
        log_warning(&ctx->logger, "export to %s: left out %s", job->path.c_str(), t.c_str());
    log_info(&ctx->logger, "settings exported to %s, %zu entries left out", job->path.c_str(), r.left_out.size());
    return r;
}

// The reply to an import or export: its status, then its outcome (texts
// escaped, each cut to the bound of the protocol) when there is one.
int reply_file(mvsrv_ui_session *s, uint32_t tag, const file_result &r)
{
    // The reason first, then the entries left out that the reply names.
    std::vector<std::string> texts(1 + std::min(r.left_out.size(), MQUI_FILE_LISTED_MAX));
    for (size_t i = 0; i < texts.size(); i++)
        rt::escape_text_append(texts[i], i == 0 ? r.reason : r.left_out[i - 1], MQUI_FILE_TEXT_MAX);
    mqui_file_outcome o;
    o.reason = texts[0];
    o.left_out = uint32_t(std::min<size_t>(r.left_out.size(), UINT32_MAX));
    o.listed.assign(texts.begin() + 1, texts.end());
    const std::vector<uint8_t> f = mqui_frame_build(MQUI_RESPONSE, tag, [&](mqui_writer &w) {
        w.u8(uint8_t(r.status));
        return mqui_file_outcome_encode(o, w);
    });
    return f.empty() ? -1 : mvsrv_ui_write(s, f);
}

// The command's end, on the loop: its outcome applied and answered (to the
// front end that asked, when it is still there), then the requests that
// waited are served. 0, or -1 when the reply could not be queued to a front
// end whose command is running (its caller drops it; one that waits is
// dropped here).
int finish(mvsrv_settings_job *job)
{
    mvsrv_ctx *ctx = job->ctx;
    const file_result r = job->import ? apply_import(job) : export_outcome(job);
    int res = 0;
    if (mvsrv_ui_session *s = mvsrv_ui_session_by_serial(ctx, job->session)) {
        res = reply_file(s, job->tag, r);
        if (res != 0 && !s->in_dispatch) {
            mvsrv_ui_session_free(s);
            res = 0;
        }
    }
    if (ctx->settings_job == job)
        ctx->settings_job = nullptr;
    delete job;
    mvsrv_ui_resume(ctx);
    return res;
}

void done_cb(int fd, short, void *arg)
{
    auto *job = static_cast<mvsrv_settings_job *>(arg);
    uint64_t n;
    // Not told yet: the event waits again (it fires once per add).
    if (read(fd, &n, sizeof n) < 0 && (errno == EAGAIN || errno == EINTR) && event_add(job->done_ev, nullptr) == 0)
        return;
    pthread_join(job->thread, nullptr);
    job->threaded = false;
    finish(job);
}

// The thread started with every signal blocked (the loop takes them).
bool start_thread(mvsrv_settings_job *job)
{
    job->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->done_fd < 0)
        return false;
    job->done_ev = event_new(job->ctx->base, job->done_fd, EV_READ, done_cb, job);
    if (!job->done_ev || event_priority_set(job->done_ev, MVSRV_PRIORITY_USERS) != 0 ||
        event_add(job->done_ev, nullptr) != 0)
        return false;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    job->threaded = pthread_create(&job->thread, nullptr, thread_main, job) == 0;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return job->threaded;
}

// An absolute path as a C string; empty when the request's is not one.
std::string absolute_path(std::string_view v)
{
    if (v.empty() || v[0] != '/' || v.find('\0') != std::string_view::npos)
        return {};
    return std::string(v);
}

} // namespace

int ui_file_cmd(mvsrv_ui_session *s, uint32_t tag, bool import, std::string_view path_view)
{
    mvsrv_ctx *ctx = s->ctx;
    const std::string path = absolute_path(path_view);
    if (path.empty())
        return reply_file(s, tag, {MQUI_STATUS_FAILED, "the path is not absolute", {}});
    auto *job = new (std::nothrow) mvsrv_settings_job;
    if (!job)
        return reply_file(s, tag, {MQUI_STATUS_FAILED, "no free memory", {}});
    job->ctx = ctx;
    job->session = s->serial;
    job->tag = tag;
    job->import = import;
    job->path = path;
    if (start_thread(job)) {
        ctx->settings_job = job;
        return 0;
    }
    // No thread: the command runs here, holding the loop as long as it takes.
    log_warning(&ctx->logger, "unable to start the thread of a settings %s: it runs on the loop",
                import ? "import" : "export");
    run(job);
    return finish(job);
}

void ui_file_stop(mvsrv_ctx *ctx)
{
    mvsrv_settings_job *job = ctx->settings_job;
    if (!job)
        return;
    ctx->settings_job = nullptr;
    // The thread's work is bounded (a file of at most 4 MiB); what it made is
    // dropped: the settings database was not touched.
    if (job->threaded)
        pthread_join(job->thread, nullptr);
    if (job->import)
        log_warning(&ctx->logger, "settings file %s not imported: the daemon stops", job->path.c_str());
    delete job;
}
