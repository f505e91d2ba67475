// Inside the control socket: one `mvsrv_ui_session` per front-end
// connection, the writers the command dispatcher answers through, and the
// dispatcher itself (client/ui-cmd.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <span>
#include <string_view>
#include <vector>

#include "client/server.h"
#include "ctlproto/mqui-frames.h"

struct bufferevent;
struct event;
struct mvsrv_ctx;

// A front end's requests are served while its unsent output (replies and
// notifications queued beyond what the kernel holds) is below this mark;
// the rest wait, unread, until it has read down to MVSRV_UI_REPLY_RESUME.
// So the replies to a listing of any size go out as the front end reads
// them, and a front end that stops reading is sent no more replies.
#define MVSRV_UI_REPLY_MARK (64u * 1024u)
#define MVSRV_UI_REPLY_RESUME (32u * 1024u)
// The longest reply: the server list of a full server table.
#define MVSRV_UI_REPLY_MAX (MQUI_HDR_SIZE + 1 + 5 * MVSRV_SERVER_MAX_ID)
// Notifications a front end may leave unread on top of the replies it may
// have waiting: one that finds the unsent output at this bound is not
// queued, and the front end is disconnected. What an import at the
// settings' bound sends in one go (every server removed, then every server
// added) fits, with 64 KiB to spare.
#define MVSRV_UI_NOTIFY_ROOM (64u * 1024u + 2u * MVSRV_SERVER_MAX_ID * (MQUI_HDR_SIZE + 5u))
#define MVSRV_UI_BACKLOG_MAX (MVSRV_UI_REPLY_MARK + MVSRV_UI_REPLY_MAX + MVSRV_UI_NOTIFY_ROOM)
// Connections one user other than root may hold at a time: one user cannot
// take the daemon's descriptors from the others (root's front ends are
// always served).
#define MVSRV_UI_PER_USER_MAX 16u
// Input one connection may have buffered before its socket is read no
// further (the longest request fits).
#define MVSRV_UI_INPUT_MAX (128u * 1024u)
// Changes of the stored rules (device and port connects and disconnects)
// one user other than root may ask for in a second, and at once: beyond
// them the user's requests wait (nothing is refused).
#define MVSRV_UI_USER_CHANGES_PER_S 100.0
#define MVSRV_UI_USER_CHANGES_BURST 100.0
// Times the start takes the path of its socket before it gives up, when
// what stands there changes between the steps of taking it.
#define MVSRV_UI_TAKE_TRIES 16

struct mvsrv_ui_session {
    mvsrv_ctx *ctx;
    int fd;
    uint64_t serial;                // this connection's number, never reused while the daemon runs
    bufferevent *bev;               // the socket buffer; closes fd once the loop has let go of it
    mvsrv_ui_session *prev, *next;  // the context's list, in accept order
    uint32_t notifications;         // 1: notifications are sent here
    // The peer's credentials as the kernel gave them on accept.
    bool peer_known;                // false when they could not be read
    int peer_error;                 // errno of the failed read
    uid_t uid;
    gid_t gid;
    bool in_dispatch;               // a command of this connection is running
    bool dead;                      // to be freed once its command returns
    bool output_wait;               // requests wait until the output is read down
    bool job_wait;                  // requests wait for an import or export to end
    event *budget_tmr;              // reads on once the user may change rules again
};

mvsrv_ui_session *mvsrv_ui_session_new(mvsrv_ctx *ctx, int fd);
void mvsrv_ui_session_free(mvsrv_ui_session *s);
// The connection numbered `serial`, while it is there and not being
// dropped; nullptr otherwise.
mvsrv_ui_session *mvsrv_ui_session_by_serial(mvsrv_ctx *ctx, uint64_t serial);
// Requests that waited for an import or export are served again.
void mvsrv_ui_resume(mvsrv_ctx *ctx);

// Queues a whole reply frame (the replies' share of the output is bounded
// by serving requests only below MVSRV_UI_REPLY_MARK). 0, or -1 when the
// connection is gone or the write failed.
int mvsrv_ui_write(mvsrv_ui_session *s, const std::vector<uint8_t> &frame);
// Queues a whole notification frame. 0, or -1 as above or when the unsent
// output is at MVSRV_UI_BACKLOG_MAX (the front end does not read).
int mvsrv_ui_write_notification(mvsrv_ui_session *s, const std::vector<uint8_t> &frame);

// A reply {MQUI_RESPONSE, tag, 1 + body}: the status byte, then what
// body(writer) writes (status OK only). 0, or -1 as above.
template <class Body>
int mvsrv_ui_reply(mvsrv_ui_session *s, uint32_t tag, uint32_t status, Body body)
{
    const std::vector<uint8_t> f = mqui_frame_build(MQUI_RESPONSE, tag, [&](mqui_writer &w) {
        w.u8(uint8_t(status));
        return status == MQUI_STATUS_OK ? body(w) : 0;
    });
    return f.empty() ? -1 : mvsrv_ui_write(s, f);
}

inline int mvsrv_ui_reply_status(mvsrv_ui_session *s, uint32_t tag, uint32_t status)
{
    return mvsrv_ui_reply(s, tag, status, [](mqui_writer &) { return 0; });
}

// An import (import true) or export of the settings file at `path`
// (client/ui-file.cpp). Its reply comes once the file's and the database's
// work, done on a thread of its own, is over; until then every front end's
// requests wait (mvsrv_ctx::settings_job is set). 0, or -1 when the
// connection must be dropped.
int ui_file_cmd(mvsrv_ui_session *s, uint32_t tag, bool import, std::string_view path);
// An import or export under way is waited for and dropped (the daemon stops).
void ui_file_stop(mvsrv_ctx *ctx);

// Runs one request. 0, or -1 when the connection must be dropped (malformed
// request, a write to the connection failed).
int ui_dispatch_cmd(mvsrv_ui_session *s, const mqui_hdr &h, std::span<const uint8_t> payload);
