// Work done for a front end's user with that user's own rights and nothing
// of the daemon's: a short-lived child process takes on the user's identity
// for every file access (supplementary groups, group, effective and with it
// file-system user) and runs one job, such as opening and reading a file or
// writing one; what the job sends comes back to the caller, with the job's
// result.
//
// The child's real and saved user stay root's: the kernel lets a process
// without privileges signal another only when its own user is the other's
// real or saved user, and trace it only when all of the other's users are
// its own, so the user a job runs for can neither stop it nor look into it
// (it holds a copy of the daemon's memory); it is not dumpable either.
// File access is exactly the user's all the same: it goes by the
// file-system user and the groups, and the child drops every capability (a
// check proves it), so nothing of root's rights is left to it. The job
// never changes its users again.
//
// Why a child: the daemon has other threads (device threads, the libusb
// event thread), and the C library's setgroups() changes the groups of
// every thread; changing only the calling thread's file-system identity
// would keep the daemon's supplementary groups and capabilities in force.
// The child changes its own credentials only.
//
// The daemon does not wait for the child: its link to the child is watched
// by the main loop, the pieces and the end come to the caller from there,
// and a job that has not ended within AS_USER_LIMIT_MS (a file system that
// never answers, a child stopped by root) is killed. Every child is reaped
// by the main loop, however it ends; a child that cannot end at once (held
// inside a file system) is reaped when it does, and still counts against
// its user's bound on children (as_user_children_per_user).
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/types.h>

struct as_user_identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // supplementary groups (none: the group only)
};

// The largest piece a job sends at once.
constexpr size_t AS_USER_CHUNK = 32768;
// A job that has not ended within this time is killed.
constexpr int AS_USER_LIMIT_MS = 10000;
// The most children one user has at a time, running or killed and not yet
// ended: as many as the control connections a user may hold, each of which
// waits for its one job.
unsigned as_user_children_per_user();

// The job's end of the link to the caller.
struct as_user_link;

// Runs in the child: the child of a threaded process may only make system
// calls (no memory allocation, no locks, no logging). Returns 0 or a
// negative errno and sets *stage (the caller's own numbers: where it failed).
using as_user_job = int (*)(const void *arg, as_user_link *link, int *stage);
// Sends bytes (at most AS_USER_CHUNK) to the caller. 0 or a negative errno.
int as_user_send(as_user_link *link, const void *data, size_t length);

// Runs in the caller for each piece the job sends; a non-zero result stops
// the job (the child is killed) and is the task's result.
using as_user_sink = int (*)(void *arg, const void *data, size_t length);

// Outcome of a run that reached the job: its result and stage.
struct as_user_result {
    int result;
    int stage;
};

// The end of a task: r is 0 with res set once the job has ended; otherwise
// the run failed around the job (logged): -EPERM when the child cannot take
// on the identity (or would keep a capability), -ETIMEDOUT when the job
// passed AS_USER_LIMIT_MS, the sink's result, -EIO when the child ended
// without an answer.
using as_user_done = void (*)(void *arg, int r, as_user_result res);

struct as_user_task;

// Starts job(job_arg) in a child with who's identity. The child works on a
// copy of the daemon's memory, so job_arg need only live until the call
// returns. The pieces the job sends go to sink(sink_arg) (may be NULL when
// the job sends nothing) and the end to done(done_arg), each from the main
// loop, never from inside this call. 0 with *task set; otherwise a negative
// errno (logged) and done is never called: -EAGAIN when the user has
// as_user_children_per_user() children already.
int as_user_start(const as_user_identity &who, as_user_job job, const void *job_arg, as_user_sink sink,
                  void *sink_arg, as_user_done done, void *done_arg, as_user_task **task);
// The caller no longer waits for the task (its requester went away): the
// child is killed and reaped, done is never called; task is gone. Not from
// inside the task's own sink or done.
void as_user_cancel(as_user_task *task);
// Shutdown, once the main loop has ended: kills every child and reaps it,
// waiting up to AS_USER_REAP_LIMIT_MS in all for those that do not end at
// once (they are left behind, logged). No done is called.
constexpr int AS_USER_REAP_LIMIT_MS = 2000;
void as_user_shutdown();
// Children not reaped yet (running, or killed and not yet ended).
size_t as_user_children();
