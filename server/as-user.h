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
// The child changes its own credentials only, and a job that stalls (a file
// system that never answers) is stopped after a time limit instead of
// holding the daemon.
//
// Main thread only (the caller waits for the child).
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

// The job's end of the link to the caller.
struct as_user_link;

// Runs in the child: the child of a threaded process may only make system
// calls (no memory allocation, no locks, no logging). Returns 0 or a
// negative errno and sets *stage (the caller's own numbers: where it failed).
using as_user_job = int (*)(void *arg, as_user_link *link, int *stage);
// Sends bytes (at most AS_USER_CHUNK) to the caller. 0 or a negative errno.
int as_user_send(as_user_link *link, const void *data, size_t length);

// Runs in the caller for each piece the job sends; a non-zero result stops
// the job (the child is killed) and is returned.
using as_user_sink = int (*)(void *arg, const void *data, size_t length);

// Outcome of a run that reached the job: its result and stage.
struct as_user_result {
    int result;
    int stage;
};

// Runs job(job_arg) as the user, pieces to sink(sink_arg) (may be NULL when
// the job sends nothing). 0 with *out set once the job has ended; otherwise
// the run failed before or around the job (logged): -EPERM when the child
// cannot take on the identity (or would keep a capability), -ETIMEDOUT when
// the job passed AS_USER_LIMIT_MS, the sink's result, or another negative
// errno.
int as_user_run(const as_user_identity &who, as_user_job job, void *job_arg, as_user_sink sink,
                void *sink_arg, as_user_result *out);
