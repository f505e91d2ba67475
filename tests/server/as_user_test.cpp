// Work run for a front end's user in a child (server/as-user.h), driven by
// the daemon's main loop as the daemon runs it: the child's identity and
// who may signal or trace it, how a task ends (answer, failure, a sink
// that refuses, the caller going away, shutdown), every child reaped, and
// the bound on one user's children.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf_test_util.h"
#include "server/as-user.h"
#include "server/conf-limits.h"

namespace {

constexpr uid_t kNobody = 65534;

// What a task's caller saw.
struct seen {
    std::vector<std::string> pieces;
    int ends = 0;
    int result = 1;
    as_user_result res = {};
    size_t refuse_after = SIZE_MAX; // the sink refuses once it holds more
    size_t held = 0;
};

int sink(void *arg, const void *data, size_t length)
{
    auto *s = static_cast<seen *>(arg);
    s->pieces.emplace_back(static_cast<const char *>(data), length);
    s->held += length;
    return s->held > s->refuse_after ? -EFBIG : 0;
}

void done(void *arg, int r, as_user_result res)
{
    auto *s = static_cast<seen *>(arg);
    s->ends++;
    s->result = r;
    s->res = res;
}

// The child's own view of its credentials, sent as one piece, then its
// groups as another; then it waits to be killed.
int report_and_wait(const void *, as_user_link *link, int *)
{
    int32_t v[16] = {};
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    getresuid(&ru, &eu, &su);
    getresgid(&rg, &eg, &sg);
    v[0] = int32_t(ru), v[1] = int32_t(eu), v[2] = int32_t(su);
    v[3] = int32_t(syscall(SYS_setfsuid, -1));
    v[4] = int32_t(rg), v[5] = int32_t(eg), v[6] = int32_t(sg);
    v[7] = int32_t(syscall(SYS_setfsgid, -1));
    v[8] = int32_t(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
    v[9] = int32_t(syscall(SYS_capget, &head, caps));
    v[10] = int32_t(caps[0].effective | caps[1].effective);
    v[11] = int32_t(caps[0].permitted | caps[1].permitted);
    v[12] = int32_t(caps[0].inheritable | caps[1].inheritable);
    v[13] = int32_t(getpid());
    as_user_send(link, v, sizeof v);
    gid_t groups[32];
    const int n = getgroups(32, groups);
    as_user_send(link, groups, n > 0 ? size_t(n) * sizeof(gid_t) : 0);
    for (;;)
        pause();
}

int wait_forever(const void *, as_user_link *, int *)
{
    for (;;)
        pause();
}

class AsUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to take on another user's identity";
        log_init(&logger);
        log_set_format(&logger, "%V: %m%n");
        log_set_writer(&logger, conf_test::log_capture, &log);
        log_set_level(&logger, LOG_LEVEL_DEBUG);
        saved_limits = limits;
    }
    void TearDown() override
    {
        limits = saved_limits;
        log_set_writer(&logger, nullptr, nullptr);
        EXPECT_EQ(as_user_children(), 0u) << "every child reaped";
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of the test left";
    }

    // Runs the loop until the task has ended and every child is reaped.
    bool finish(const seen &s)
    {
        return conf_test::run_loop_until([&] { return s.ends > 0 && as_user_children() == 0; }, 20000);
    }

    std::string log;
    conf_limits saved_limits{};
};

// The child's file identity is the user's (groups, group, effective and
// file-system user), its real and saved user stay root's, it holds no
// capability and is not dumpable: a process of that user can neither
// signal nor trace it. The caller going away kills and reaps it; its end
// never reaches the caller.
TEST_F(AsUser, ChildTakesTheUsersFileIdentityAndIsOutOfTheirReach)
{
    const as_user_identity who = {kNobody, kNobody, {kNobody, 100}};
    seen s;
    as_user_task *task = nullptr;
    ASSERT_EQ(as_user_start(who, report_and_wait, nullptr, sink, &s, done, &s, &task), 0) << log;
    ASSERT_TRUE(conf_test::run_loop_until([&] { return s.pieces.size() >= 2; }, 20000)) << log;
    ASSERT_EQ(s.pieces[0].size(), 16 * sizeof(int32_t));
    int32_t v[16];
    std::memcpy(v, s.pieces[0].data(), sizeof v);
    const std::vector<int32_t> ids(v, v + 8), want_ids = {0, kNobody, 0, kNobody, kNobody, kNobody, kNobody, kNobody};
    EXPECT_EQ(ids, want_ids) << "real, effective, saved and file-system user, then group";
    EXPECT_EQ(v[8], 0) << "dumpable";
    EXPECT_EQ(v[9], 0) << "capget";
    EXPECT_EQ(v[10] | v[11] | v[12], 0) << "effective, permitted or inheritable capabilities left";
    std::vector<gid_t> groups(s.pieces[1].size() / sizeof(gid_t));
    std::memcpy(groups.data(), s.pieces[1].data(), s.pieces[1].size());
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<gid_t>{100, kNobody}));
    const pid_t child = v[13];
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(child) + "/status").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the files of a process that is not dumpable belong to root";

    // A process of the same user tries to stop, signal and trace it.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        const gid_t none[1] = {kNobody};
        if (setgroups(1, none) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(10);
        int refused = 0;
        refused += kill(child, SIGSTOP) == -1 && errno == EPERM;
        refused += kill(child, 0) == -1 && errno == EPERM;
        refused += ptrace(PTRACE_ATTACH, child, nullptr, nullptr) == -1 && errno == EPERM;
        _exit(refused);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3) << "stop, signal and trace refused";

    as_user_cancel(task);
    EXPECT_TRUE(conf_test::run_loop_until([] { return as_user_children() == 0; }, 20000));
    EXPECT_EQ(s.ends, 0) << "a cancelled task's end is not told";
    EXPECT_EQ(kill(child, 0), -1) << "killed and reaped";
}

// How a task ends for its caller: the job's own result and stage; a child
// that ends or dies without an answer; a sink that refuses more (the child
// is killed); an identity that cannot be taken (root's own).
TEST_F(AsUser, EndsAsTheJobOrTheSinkDecides)
{
    struct Case {
        const char *what;
        as_user_job job;
        uid_t uid;
        size_t refuse_after;
        int result;
        as_user_result res;
    } cases[] = {
        {"the job's result and stage",
         [](const void *, as_user_link *link, int *stage) {
             as_user_send(link, "abc", 3);
             *stage = 7;
             return -ENOENT;
         },
         kNobody, SIZE_MAX, 0, {-ENOENT, 7}},
        {"an exit without an answer", [](const void *, as_user_link *, int *) -> int { _exit(3); }, kNobody,
         SIZE_MAX, -EIO, {}},
        {"a death by a signal", [](const void *, as_user_link *, int *) -> int { raise(SIGTERM); _exit(4); }, kNobody, SIZE_MAX,
         -EIO, {}},
        {"more than the sink takes",
         [](const void *, as_user_link *link, int *) {
             static const char piece[AS_USER_CHUNK] = {};
             for (;;)
                 if (as_user_send(link, piece, sizeof piece) != 0)
                     return -EPIPE;
         },
         kNobody, 4 * AS_USER_CHUNK, -EFBIG, {}},
        {"root is no user to run as", [](const void *, as_user_link *, int *) { return 0; }, 0, SIZE_MAX, -EPERM,
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        seen s;
        s.refuse_after = c.refuse_after;
        as_user_task *task = nullptr;
        ASSERT_EQ(as_user_start({c.uid, c.uid, {}}, c.job, nullptr, sink, &s, done, &s, &task), 0) << log;
        ASSERT_TRUE(finish(s)) << log;
        EXPECT_EQ(s.ends, 1);
        EXPECT_EQ(s.result, c.result) << log;
        EXPECT_EQ(s.res.result, c.res.result);
        EXPECT_EQ(s.res.stage, c.res.stage);
    }
}

// One user has at most as many children as control connections, a killed
// child that has not ended yet included; other users are not held by it.
// Shutdown kills and reaps every child without telling its caller.
TEST_F(AsUser, ChildrenPerUserBoundedAndShutdownReapsThemAll)
{
    limits.max_ui_per_user = 2;
    seen s[4];
    as_user_task *tasks[4] = {};
    const as_user_identity nobody = {kNobody, kNobody, {}}, other = {kNobody - 1, kNobody - 1, {}};
    ASSERT_EQ(as_user_start(nobody, wait_forever, nullptr, nullptr, nullptr, done, &s[0], &tasks[0]), 0);
    ASSERT_EQ(as_user_start(nobody, wait_forever, nullptr, nullptr, nullptr, done, &s[1], &tasks[1]), 0);
    EXPECT_EQ(as_user_start(nobody, wait_forever, nullptr, nullptr, nullptr, done, &s[2], &tasks[2]), -EAGAIN);
    EXPECT_NE(log.find("no work started for uid 65534: 2 of its children have not ended yet"), std::string::npos)
        << log;
    ASSERT_EQ(as_user_start(other, wait_forever, nullptr, nullptr, nullptr, done, &s[3], &tasks[3]), 0);
    as_user_cancel(tasks[0]);
    ASSERT_TRUE(conf_test::run_loop_until([] { return as_user_children() == 2; }, 20000));
    ASSERT_EQ(as_user_start(nobody, wait_forever, nullptr, nullptr, nullptr, done, &s[2], &tasks[2]), 0);
    EXPECT_EQ(as_user_children(), 3u);

    as_user_shutdown();
    EXPECT_EQ(as_user_children(), 0u);
    for (const seen &x : s)
        EXPECT_EQ(x.ends, 0);
    EXPECT_EQ(log.find("left behind"), std::string::npos) << log;
}

} // namespace
