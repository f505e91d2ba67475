/*
 * Tests the runtime logger, which filters each message by level, formats it through a %-token
 * format string into a line buffer kept in the log_ctx, and hands the finished line to a writer
 * callback. The Logger fixture installs capture_writer, so each writer call lands whole in lines_
 * and can be checked exactly; init, writer, level and format are set before logging, and
 * log_deinit runs at teardown. Later groups test the stock writers (syslog, stderr and a per-user
 * log file) and the parser and reader of the level file, which return a level or a negative errno.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "runtime/log-internal.h"

namespace {

// One writer call: the level it was given and the finished line.
struct Captured {
    int level;
    std::string line;
};

// value is the vector given to log_set_writer; the writer returns 0 every time.
int capture_writer(int level, const char *line, void *value)
{
    static_cast<std::vector<Captured> *>(value)->push_back({level, line});
    return 0;
}

class Logger : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(log_init(&log_), 0);
        ASSERT_EQ(log_set_writer(&log_, capture_writer, &lines_), 0);
        // DUMP lets every level through unless a test lowers it.
        ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_DUMP), 0);
    }
    void TearDown() override { EXPECT_EQ(log_deinit(&log_), 0); }

    // Expects exactly one writer call since the last check and clears the record; a hex dump
    // arrives as one call holding several rows.
    std::string only_line()
    {
        EXPECT_EQ(lines_.size(), 1u);
        std::string s = lines_.empty() ? "" : lines_.back().line;
        lines_.clear();
        return s;
    }

    log_ctx log_;
    std::vector<Captured> lines_;
};

TEST_F(Logger, FormatsTokens)
{
    struct Case {
        const char *format;
        int level;
        const char *message;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"%m", LOG_LEVEL_ERROR, "plain", "plain"},
        {"%v: %m%n", LOG_LEVEL_SERVICE, "x", "S: x\n"},
        {"%v: %m%n", LOG_LEVEL_ERROR, "x", "E: x\n"},
        {"%v: %m%n", LOG_LEVEL_WARNING, "x", "W: x\n"},
        {"%v: %m%n", LOG_LEVEL_INFO, "x", "I: x\n"},
        {"%v: %m%n", LOG_LEVEL_DEBUG, "x", "D: x\n"},
        {"%v: %m%n", LOG_LEVEL_DUMP, "x", "H: x\n"},
        {"[%v]", LOG_LEVEL_NONE, "x", "[]"},
        {"[%V]", LOG_LEVEL_NONE, "x", "[]"},
        {"%V", LOG_LEVEL_SERVICE, "", "SERVICE"},
        {"%V", LOG_LEVEL_ERROR, "", "ERROR"},
        {"%V", LOG_LEVEL_WARNING, "", "WARNING"},
        {"%V", LOG_LEVEL_INFO, "", "INFO"},
        {"%V", LOG_LEVEL_DEBUG, "", "DEBUG"},
        {"%V", LOG_LEVEL_DUMP, "", "DUMP"},
        {"100%% %m", LOG_LEVEL_INFO, "sure", "100% sure"},
        {"no message here", LOG_LEVEL_INFO, "dropped text", "no message here"},
        {"%m and %m", LOG_LEVEL_INFO, "twice", "twice and twice"},
        {"%l", LOG_LEVEL_INFO, "", "4242"},
        {"%f:%F", LOG_LEVEL_INFO, "", "src/file.cpp:some_function"},
        {"%P", LOG_LEVEL_INFO, "", std::to_string(getpid())},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(log_set_format(&log_, c.format), 0) << c.format;
        EXPECT_EQ(__logx(&log_, c.level, "src/file.cpp", 4242, "some_function", "%s", c.message),
                  0);
        EXPECT_EQ(only_line(), c.expected) << "format " << c.format << " level " << c.level;
    }
}

TEST_F(Logger, FormatsClockAndThreadTokens)
{
    ASSERT_EQ(log_set_format(&log_, "%D|%T|%t"), 0);
    time_t before = time(nullptr);
    ASSERT_EQ(log_info(&log_, "x"), 0);
    time_t after = time(nullptr);
    std::string line = only_line();
    std::smatch m;
    // %D is the date and time to the millisecond, %T the thread id in hex, and %t the seconds
    // since the epoch.
    ASSERT_TRUE(std::regex_match(
        line, m,
        std::regex(R"((\d{4})\.(\d\d)\.(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{3})\|([0-9a-f]+)\|(\d+))")))
        << line;
    char tid[32];
    // Matches %T only if the logger prints pthread_self() in lowercase hex without padding.
    snprintf(tid, sizeof tid, "%lx", (unsigned long)pthread_self());
    EXPECT_EQ(m[8].str(), tid);
    // %t must fall between the times read before and after the call.
    time_t t = time_t(std::stoll(m[9].str()));
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    struct tm tm;
    localtime_r(&before, &tm);
    // The year is compared against local time taken before the call.
    EXPECT_EQ(std::stoi(m[1].str()), tm.tm_year + 1900);
}

TEST_F(Logger, ServerLineFormat)
{
    ASSERT_EQ(log_set_format(&log_, "%v: %D: %T: %F: %m%n"), 0);
    ASSERT_EQ(__logx(&log_, LOG_LEVEL_INFO, "main.cpp", 1, "run", "stopping"), 0);
    std::string line = only_line();
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(I: \d{4}\.\d\d\.\d\d \d\d:\d\d:\d\d\.\d{3}: [0-9a-f]+: run: stopping\n)")))
        << line;
}

TEST_F(Logger, MacrosPassFileLineAndFunction)
{
    ASSERT_EQ(log_set_format(&log_, "%f %l %F %m"), 0);
    // The macro sits on the next line, so its __LINE__ is one more.
    int line = __LINE__ + 1;
    log_error(&log_, "n=%d", 5);
    std::string expected = std::string(__FILE__) + " " + std::to_string(line) + " " +
                           __func__ + " n=5";
    EXPECT_EQ(only_line(), expected);
}

TEST_F(Logger, LevelFilter)
{
    ASSERT_EQ(log_set_format(&log_, "%v"), 0);
    ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_ERROR), 0);
    // With the filter at ERROR, exactly the levels numbered at or below it come through, each
    // delivered with its own level.
    for (int level = LOG_LEVEL_NONE; level <= LOG_LEVEL_DUMP; level++) {
        EXPECT_EQ(__logx(&log_, level, "f", 1, "fn", "m"), 0);
        bool passed = !lines_.empty();
        EXPECT_EQ(passed, level <= LOG_LEVEL_ERROR) << "level " << level;
        if (passed) {
            EXPECT_EQ(lines_.back().level, level);
        }
        lines_.clear();
    }
}

TEST_F(Logger, DroppedMessageIsNotFormatted)
{
    ASSERT_EQ(log_set_format(&log_, "%m"), 0);
    ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_ERROR), 0);
    // Formatting this argument would crash: a dropped message must not even
    // look at its arguments.
    EXPECT_EQ(log_debug(&log_, "%s", reinterpret_cast<const char *>(uintptr_t(8))), 0);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Logger, WithoutFormatWritesNothing)
{
    // Right after init no format is set, so nothing is written and the call still succeeds;
    // setting a null format returns to that state.
    EXPECT_EQ(__logx(&log_, LOG_LEVEL_NONE, "f", 1, "fn", "m"), 0);
    EXPECT_TRUE(lines_.empty());
    ASSERT_EQ(log_set_format(&log_, "%m"), 0);
    EXPECT_EQ(log_error(&log_, "m"), 0);
    EXPECT_EQ(lines_.size(), 1u);
    ASSERT_EQ(log_set_format(&log_, nullptr), 0);
    EXPECT_EQ(log_error(&log_, "m"), 0);
    EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(Logger, InvalidFormatKeepsThePreviousOne)
{
    ASSERT_EQ(log_set_format(&log_, "ok:%m"), 0);
    // A lone or trailing %, an unknown letter, and %%% (a pair then a lone %) are all refused, and
    // the earlier ok:%m stays in force.
    for (const char *bad : {"%x", "abc%", "%", "%m%q", "%%%"}) {
        EXPECT_EQ(log_set_format(&log_, bad), -EINVAL) << bad;
        EXPECT_EQ(log_format_length(bad), -EINVAL) << bad;
    }
    EXPECT_EQ(log_error(&log_, "still"), 0);
    EXPECT_EQ(only_line(), "ok:still");
}

TEST(LogFormat, LengthReservesRoomPerToken)
{
    struct Case {
        const char *format;
        int reserve;
    };
    // Each literal character, %%, %n and %v reserve 1, %V 8, %D and %T 24 each, %F and %f 64 each,
    // and %P, %l and %t together 72; %m reserves none. The server line adds up to
    // 1+2+24+2+24+2+64+2+1 = 122, and a null or empty format reserves 0.
    for (const Case &c : std::vector<Case>{{nullptr, 0},
                                           {"", 0},
                                           {"abc", 3},
                                           {"%%%n%v", 3},
                                           {"%V", 8},
                                           {"%D%P%T%l%t", 120},
                                           {"%F%f", 128},
                                           {"%m", 0},
                                           {"%v: %D: %T: %F: %m%n", 1 + 2 + 24 + 2 + 24 + 2 + 64 + 2 + 1}})
        EXPECT_EQ(log_format_length(c.format), c.reserve) << (c.format ? c.format : "NULL");
}

TEST(LogFormat, TokenRejectsUnknownTokensAndLevels)
{
    char buf[64];
    // An unknown letter, or a level out of range for %v or %V, fails with -EINVAL; on success the
    // number of characters written comes back, for example 3 for line -12.
    EXPECT_EQ(log_format_token(buf, sizeof buf, 'x', 1, "f", 1, "fn"), -EINVAL);
    EXPECT_EQ(log_format_token(buf, sizeof buf, 'v', 7, "f", 1, "fn"), -EINVAL);
    EXPECT_EQ(log_format_token(buf, sizeof buf, 'V', -1, "f", 1, "fn"), -EINVAL);
    EXPECT_EQ(log_format_token(buf, sizeof buf, 'l', 1, "f", -12, "fn"), 3);
    EXPECT_STREQ(buf, "-12");
    // Cut to the room given, never past it.
    char small[4];
    // With 4 bytes of room only 3 characters and the terminator fit, and 3 is returned.
    EXPECT_EQ(log_format_token(small, sizeof small, 'F', 1, "f", 1, "a_long_name"), 3);
    EXPECT_STREQ(small, "a_l");
}

TEST_F(Logger, BadMessageLevelFailsWithoutWriting)
{
    ASSERT_EQ(log_set_format(&log_, "%v %m"), 0);
    // The filter at 100 lets anything through, so only the check on the message's own level can
    // reject 9, and errno must stay as it was.
    ASSERT_EQ(log_set_level(&log_, 100), 0);
    errno = 1234;
    EXPECT_EQ(__logx(&log_, 9, "f", 1, "fn", "m"), -EINVAL);
    EXPECT_EQ(errno, 1234);
    EXPECT_TRUE(lines_.empty());
}

TEST_F(Logger, KeepsErrno)
{
    ASSERT_EQ(log_set_format(&log_, "%D %m"), 0);
    // This writer overwrites errno; the logger must restore the caller's value after writing, and
    // also leave it alone when a message is dropped.
    auto clobbering_writer = [](int, const char *, void *) {
        errno = EBADF;
        return 0;
    };
    ASSERT_EQ(log_set_writer(&log_, clobbering_writer, nullptr), 0);
    errno = 4321;
    EXPECT_EQ(log_error(&log_, "x"), 0);
    EXPECT_EQ(errno, 4321);
    ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_NONE), 0);
    errno = 4322;
    EXPECT_EQ(log_error(&log_, "dropped"), 0);
    EXPECT_EQ(errno, 4322);
}

TEST_F(Logger, LineBufferGrowsOnceAndIsReused)
{
    ASSERT_EQ(log_set_format(&log_, "%v: %m%n"), 0);
    std::string big(10000, 'x');
    ASSERT_EQ(log_error(&log_, "%s", big.c_str()), 0);
    EXPECT_EQ(only_line(), "E: " + big + "\n");
    // line and line_size are the logger's own buffer fields; after the 10000-byte message they
    // must keep the same pointer and size for the shorter lines that follow.
    char *buffer = log_.line;
    int size = log_.line_size;
    EXPECT_GE(size, 10000);
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(log_error(&log_, "short %d", i), 0);
        EXPECT_EQ(only_line(), "E: short " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(log_.line, buffer);
    EXPECT_EQ(log_.line_size, size);
}

TEST_F(Logger, LongMessageIsCutCleanly)
{
    ASSERT_EQ(log_set_format(&log_, "<%m>%n"), 0);
    // The message is twice the line limit: the line must stay under kLogLineMax, lose fewer than
    // 16 bytes, and keep the format text after %m.
    std::string huge(rt::kLogLineMax * 2, 'y');
    ASSERT_EQ(log_error(&log_, "%s", huge.c_str()), 0);
    std::string line = only_line();
    EXPECT_LT(line.size(), rt::kLogLineMax);
    EXPECT_GT(line.size(), rt::kLogLineMax - 16);
    EXPECT_EQ(line.front(), '<');
    EXPECT_EQ(line.substr(line.size() - 2), ">\n");
    // Only y characters sit between the leading < and the closing >\n.
    EXPECT_EQ(line.find_first_not_of('y', 1), line.size() - 2);
    EXPECT_LE(size_t(log_.line_size), rt::kLogLineMax);
}

TEST_F(Logger, CutNeverSplitsAMultiByteCharacter)
{
    ASSERT_EQ(log_set_format(&log_, "%m|"), 0);
    for (int shift = 0; shift < 4; shift++) {
        // "€" is three bytes; shifting by one ASCII byte moves the cut
        // through every position of a character.
        std::string msg(size_t(shift), 'a');
        while (msg.size() < rt::kLogLineMax + 10) msg += "\xe2\x82\xac";
        ASSERT_EQ(log_error(&log_, "%s", msg.c_str()), 0);
        std::string line = only_line();
        ASSERT_EQ(line.back(), '|');
        // After the shift's a characters, what is left of the message must be whole three-byte
        // characters.
        std::string body = line.substr(size_t(shift), line.size() - 1 - size_t(shift));
        EXPECT_EQ(body.size() % 3, 0u) << "shift " << shift;
        // The line, minus its final |, must be an exact prefix of the message.
        EXPECT_EQ(msg.compare(0, line.size() - 1, line, 0, line.size() - 1), 0);
    }
}

TEST_F(Logger, OutsideTextInAMessageIsEscapedAndKeepsItsLine)
{
    ASSERT_EQ(log_set_format(&log_, "%v: %m%n"), 0);
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"Disk\r\nE: forged line", "Disk\\x0d\\x0aE: forged line"},
        {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
        {"bad\xff\xc3(utf-8", "bad\\xff\\xc3(utf-8"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        // A second row, reversed text, and an escape merely typed.
        {"Disk\xe2\x80\xa8" "E: row\xe2\x80\xae" "kcab \\x1b[31m", "Disk\\u{2028}E: row\\u{202e}kcab \\\\x1b[31m"},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(log_info(&log_, "+dev 0x0002 %s (srl: %s) on host", c.text, c.text), 0);
        EXPECT_EQ(only_line(),
                  std::string("I: +dev 0x0002 ") + c.shown + " (srl: " + c.shown + ") on host\n");
    }
    // The message of a hex dump as well; its rows are the dump's own.
    ASSERT_EQ(logx_dump(&log_, LOG_LEVEL_DEBUG, "A", 1, "name %s", "x\ny"), 0);
    // The dump's row breaks are real newlines; only the newline inside the message text is
    // escaped.
    EXPECT_EQ(only_line(), "D: name x\\x0ay\n"
                           "D: 00000000  41                                                |A               |\n");
}

TEST_F(Logger, CutNeverSplitsAnEscape)
{
    ASSERT_EQ(log_set_format(&log_, "%m|"), 0);
    for (int shift = 0; shift < 4; shift++) {
        std::string msg(size_t(shift), 'a');
        while (msg.size() < rt::kLogLineMax) msg += '\n';
        ASSERT_EQ(log_error(&log_, "%s", msg.c_str()), 0);
        std::string line = only_line();
        ASSERT_EQ(line.back(), '|');
        // Each newline becomes the four characters \x0a, so the cut must leave a multiple of 4
        // after the shift and end on a whole escape.
        EXPECT_EQ((line.size() - 1 - size_t(shift)) % 4, 0u) << "shift " << shift;
        EXPECT_EQ(line.substr(line.size() - 5), "\\x0a|") << "shift " << shift;
    }
}

TEST_F(Logger, MessageTwiceInTheFormatFitsAFreshBuffer)
{
    // Using %m twice on a 1000-byte message needs room for both copies, yet the line must come out
    // in full.
    ASSERT_EQ(log_set_format(&log_, "%m|%m"), 0);
    std::string msg(1000, 'q');
    ASSERT_EQ(log_error(&log_, "%s", msg.c_str()), 0);
    EXPECT_EQ(only_line(), msg + "|" + msg);
    ASSERT_EQ(log_set_format(&log_, "%m|%m|%m"), 0);
    // Three copies of a kLogLineMax message must still fit under the limit with both separators
    // kept.
    std::string huge(rt::kLogLineMax, 'h');
    ASSERT_EQ(log_error(&log_, "%s", huge.c_str()), 0);
    std::string line = only_line();
    EXPECT_LT(line.size(), rt::kLogLineMax);
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 2);
}

TEST_F(Logger, LongFunctionAndFileNamesFit)
{
    ASSERT_EQ(log_set_format(&log_, "%F:%f:%F:%m"), 0);
    // Names far longer than the 64 bytes reserved for %F and %f are still written in full.
    std::string fn(300, 'f'), file(500, 'p');
    ASSERT_EQ(__logx(&log_, LOG_LEVEL_ERROR, file.c_str(), 1, fn.c_str(), "m"), 0);
    EXPECT_EQ(only_line(), fn + ":" + file + ":" + fn + ":m");
}

TEST_F(Logger, NullLoggerIsSilent)
{
    // A null logger returns 0 from both logging and dumping, and writes nothing.
    EXPECT_EQ(log_error(static_cast<log_ctx *>(nullptr), "x"), 0);
    EXPECT_EQ(logx_dump(static_cast<log_ctx *>(nullptr), LOG_LEVEL_ERROR, "ab", 2, "x"), 0);
}

TEST_F(Logger, HexDump)
{
    ASSERT_EQ(log_set_format(&log_, "%v: %m%n"), 0);
    const char data[] = "ABCDEFGHIJKLMNOPQ\x01\xff";
    // 19 bytes give one message row and two dump rows. Each row has an 8-digit hex offset, 16
    // bytes split 8 and 8 by an extra space, then the bytes as text with '.' for unprintable ones,
    // padded to 16; all rows arrive in one writer call, each wrapped by the format.
    ASSERT_EQ(logx_dump(&log_, LOG_LEVEL_DEBUG, data, 19, "dump of %d", 19), 0);
    std::string expected =
        "D: dump of 19\n"
        "D: 00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
        "D: 00000010  51 01 ff                                          |Q..             |\n";
    EXPECT_EQ(only_line(), expected);
}

TEST_F(Logger, HexDumpNeedsDataWriterAndLevel)
{
    ASSERT_EQ(log_set_format(&log_, "%m"), 0);
    // A zero length, null data, or a level the filter drops each write nothing and still return 0.
    EXPECT_EQ(logx_dump(&log_, LOG_LEVEL_DEBUG, "x", 0, "m"), 0);
    EXPECT_EQ(logx_dump(&log_, LOG_LEVEL_DEBUG, static_cast<const void *>(nullptr), 4, "m"), 0);
    ASSERT_EQ(log_set_level(&log_, LOG_LEVEL_INFO), 0);
    EXPECT_EQ(logx_dump(&log_, LOG_LEVEL_DEBUG, "x", 1, "m"), 0);
    EXPECT_TRUE(lines_.empty());
}

TEST(LogThreads, LinesFromManyThreadsStayWhole)
{
    log_ctx log;
    ASSERT_EQ(log_init(&log), 0);
    std::vector<std::string> lines;
    // The writer runs under the logger's mutex: no lock of its own.
    auto writer = [](int, const char *line, void *v) {
        static_cast<std::vector<std::string> *>(v)->push_back(line);
        return 0;
    };
    ASSERT_EQ(log_set_writer(&log, writer, &lines), 0);
    ASSERT_EQ(log_set_format(&log, "%T %m%n"), 0);
    ASSERT_EQ(log_set_level(&log, LOG_LEVEL_DEBUG), 0);
    // Line i of each thread carries i z characters, so a line that is cut or mixed with another
    // fails the count check below.
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kLines; i++)
                log_debug(&log, "thread %d line %d %s", t, i, std::string(size_t(i), 'z').c_str());
        });
    for (auto &th : threads) th.join();
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    std::regex whole(R"([0-9a-f]+ thread (\d) line (\d+) (z*)\n)");
    for (const auto &l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        // The number of z characters must equal the line number given in the same line.
        EXPECT_EQ(m[3].length(), std::stoi(m[2].str()));
    }
    EXPECT_EQ(log_deinit(&log), 0);
}

// ---- writers ----

struct SyslogCall {
    int priority;
    std::string text;
};
// Calls recorded by fake_syslog, which replaces syslog through rt::log_set_syslog_fn.
std::vector<SyslogCall> syslog_calls;

void fake_syslog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char buf[256];
    // Formats the way syslog would, into a buffer large enough for the lines used here.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    syslog_calls.push_back({priority, buf});
}

TEST(LogWriters, SyslogWriterUsesDebugPriorityAndDropsNoneAndDump)
{
    rt::log_set_syslog_fn(fake_syslog);
    syslog_calls.clear();
    for (int level = LOG_LEVEL_NONE; level <= LOG_LEVEL_DUMP; level++)
        syslog_writer(level, ("line %s" + std::to_string(level)).c_str(), nullptr);
    // Reset so that later tests use the default again.
    rt::log_set_syslog_fn(nullptr);
    // Of the levels from NONE to DUMP, all but those two reach syslog, in order, each at LOG_DEBUG
    // priority.
    ASSERT_EQ(syslog_calls.size(), 5u);
    for (size_t i = 0; i < syslog_calls.size(); i++) {
        EXPECT_EQ(syslog_calls[i].priority, LOG_DEBUG);
        // The line is passed as data, never as a format.
        EXPECT_EQ(syslog_calls[i].text, "line %s" + std::to_string(i + 1));
    }
}

TEST(LogWriters, StderrWriter)
{
    testing::internal::CaptureStderr();
    stderr_writer(LOG_LEVEL_ERROR, "to stderr\n", nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

class FileWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp gives each test its own base directory under RUNTIME_TEST_TMP, which TearDown
        // removes.
        std::string tmpl = std::string(RUNTIME_TEST_TMP) + "/filewriter-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        base_ = tmpl;
        struct passwd *pw = getpwuid(geteuid());
        ASSERT_NE(pw, nullptr);
        user_ = pw->pw_name;
        // The writer is expected to use <base>/<prefix>-<user>/<name>-<pid>.log, for example
        // <base>/mq-<user>/daemon-<pid>.log for the target {base, mq, daemon}.
        dir_ = base_ + "/mq-" + user_;
        file_ = dir_ + "/daemon-" + std::to_string(getpid()) + ".log";
    }
    void TearDown() override { std::system(("rm -rf '" + base_ + "'").c_str()); }

    static std::string read(const std::string &path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string base_, user_, dir_, file_;
};

TEST_F(FileWriter, AppendsToAnOwnerOnlyFile)
{
    // The fields are the base directory, the directory prefix and the file name stem, matching the
    // path built in SetUp.
    log_file_target target{base_.c_str(), "mq", "daemon"};
    EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "one\n", &target), 0);
    EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "two\n", &target), 0);
    EXPECT_EQ(read(file_), "one\ntwo\n");
    struct stat st;
    ASSERT_EQ(stat(dir_.c_str(), &st), 0);
    // The writer creates the directory with mode 0700 and the file with mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileWriter, IncompleteTargetDoesNothing)
{
    // A null in any field, or no target at all, returns 0 and creates nothing.
    for (log_file_target t : {log_file_target{nullptr, "mq", "d"}, log_file_target{base_.c_str(), nullptr, "d"},
                              log_file_target{base_.c_str(), "mq", nullptr}})
        EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "x\n", &t), 0);
    EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "x\n", nullptr), 0);
    struct stat st;
    EXPECT_NE(stat(dir_.c_str(), &st), 0);
}

TEST_F(FileWriter, DoesNotFollowALinkedFile)
{
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    std::string victim = base_ + "/victim";
    { std::ofstream(victim) << "keep"; }
    // The log file's own name is a symlink to another file, so the write must fail and leave that
    // file as it was.
    ASSERT_EQ(symlink(victim.c_str(), file_.c_str()), 0);
    log_file_target target{base_.c_str(), "mq", "daemon"};
    EXPECT_LT(file_writer(LOG_LEVEL_ERROR, "evil\n", &target), 0);
    EXPECT_EQ(read(victim), "keep");
}

TEST_F(FileWriter, DoesNotWriteThroughALinkedDirectory)
{
    std::string elsewhere = base_ + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // The per-user directory is a symlink, so the write must fail and no log may appear in the
    // link's target.
    ASSERT_EQ(symlink(elsewhere.c_str(), dir_.c_str()), 0);
    log_file_target target{base_.c_str(), "mq", "daemon"};
    EXPECT_LT(file_writer(LOG_LEVEL_ERROR, "evil\n", &target), 0);
    struct stat st;
    EXPECT_NE(stat((elsewhere + "/daemon-" + std::to_string(getpid()) + ".log").c_str(), &st), 0);
}

TEST_F(FileWriter, RefusesADirectoryOthersCouldPlantFilesIn)
{
    struct passwd *nobody = getpwnam("nobody");
    struct Case {
        const char *what;
        mode_t mode;
        bool foreign_owner;
    };
    for (const Case &c : {Case{"group-writable", 0770, false}, Case{"world-writable", 0703, false},
                          Case{"owned by another user", 0700, true}}) {
        // The foreign-owner case needs root to chown and a nobody account with a different uid;
        // otherwise it is skipped.
        if (c.foreign_owner && (!nobody || geteuid() != 0 || nobody->pw_uid == geteuid())) continue;
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0) << c.what;
        ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        log_file_target target{base_.c_str(), "mq", "daemon"};
        // Each of these directories is refused with -EPERM before any file is made in it.
        EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "x\n", &target), -EPERM) << c.what;
        struct stat st;
        EXPECT_NE(stat(file_.c_str(), &st), 0) << c.what;
        // Removed so the next case can create it afresh.
        ASSERT_EQ(rmdir(dir_.c_str()), 0);
    }
}

TEST_F(FileWriter, TooLongPathWritesNothing)
{
    // A name of 4100 characters makes the path too long, so the writer returns 0 without creating
    // even the directory.
    std::string name(4100, 'n');
    log_file_target target{base_.c_str(), "mq", name.c_str()};
    EXPECT_EQ(file_writer(LOG_LEVEL_ERROR, "x\n", &target), 0);
    struct stat st;
    EXPECT_NE(stat(dir_.c_str(), &st), 0);
}

TEST_F(FileWriter, WorksAsALoggerWriter)
{
    log_ctx log;
    ASSERT_EQ(log_init(&log), 0);
    log_file_target target{base_.c_str(), "mq", "daemon"};
    ASSERT_EQ(log_set_writer(&log, file_writer, &target), 0);
    ASSERT_EQ(log_set_format(&log, "%v: %m%n"), 0);
    ASSERT_EQ(log_set_level(&log, LOG_LEVEL_INFO), 0);
    log_info(&log, "hello %d", 1);
    // Dropped by the INFO filter, so only the first line reaches the file.
    log_debug(&log, "dropped");
    EXPECT_EQ(read(file_), "I: hello 1\n");
    EXPECT_EQ(log_deinit(&log), 0);
}

// ---- level file ----

TEST(LogConf, Parse)
{
    struct Case {
        const char *text;
        int result;
    };
    // Only the section named by the second argument counts, and other sections may hold anything.
    // Its log level key takes 0-4 or none, error, warning, info or debug; a missing section or key
    // gives -ENOENT. A bad or trailing-text header, a key before any section, a line without =, a
    // repeated key or section, or an unknown value gives -EINVAL; ; and # start comments, and CRLF
    // endings are accepted.
    const std::vector<Case> cases = {
        {"[daemon]\nlog level = 3\n", LOG_LEVEL_INFO},
        {"[daemon]\nlog level = 5\n", -EINVAL},
        {"[daemon]\nother = 1\n", -ENOENT},
        {"", -ENOENT},
        {"[other]\nlog level = 4\n", -ENOENT},
        {"[daemon\nlog level = 3\n", -EINVAL},
        {"[daemon] x\nlog level = 3\n", -EINVAL},
        {"log level = 3\n[daemon]\n", -EINVAL},
        {"; comment\n\n  # another\n[daemon]\n  log level=debug ; trailing\n", LOG_LEVEL_DEBUG},
        {"[daemon]\nlog level = none", LOG_LEVEL_NONE},
        {"[daemon]\nlog level = 0\n", LOG_LEVEL_NONE},
        {"[daemon]\nlog level = error\n", LOG_LEVEL_ERROR},
        {"[daemon]\nlog level = 1\n", LOG_LEVEL_ERROR},
        {"[daemon]\nlog level = warning\n", LOG_LEVEL_WARNING},
        {"[daemon]\nlog level = 2\n", LOG_LEVEL_WARNING},
        {"[daemon]\nlog level = info\n", LOG_LEVEL_INFO},
        {"[daemon]\nlog level = 4\r\n", LOG_LEVEL_DEBUG},
        {"[daemon]\nlog level = loud\n", -EINVAL},
        {"[daemon]\nlog level = 2\nlog level = 3\n", -EINVAL},
        {"[daemon]\nno equals sign\n", -EINVAL},
        {"[other]\nno equals sign\n[daemon]\nlog level = 3\n", LOG_LEVEL_INFO},
        {"[daemon]\nlog level = 3\n[daemon]\n", -EINVAL},
        {"[daemon]\nlog level = 3\n[other]\nlog level = junk\n", LOG_LEVEL_INFO},
    };
    for (const auto &c : cases) {
        // The parser gets a writable copy, since it takes a char pointer.
        std::string text = c.text;
        EXPECT_EQ(log_conf_parse(text.data(), "daemon"), c.result) << c.text;
    }
}

TEST(LogConf, Trim)
{
    // Leading blanks and tabs are removed, along with a ; or # comment and the blanks before it; a
    // line that is all comment or all blanks becomes empty.
    char a[] = "  \t key = v ; comment";
    EXPECT_STREQ(log_conf_trim(a), "key = v");
    char b[] = "# all comment";
    EXPECT_STREQ(log_conf_trim(b), "");
    char c[] = "   ";
    EXPECT_STREQ(log_conf_trim(c), "");
}

TEST(LogConf, Read)
{
    std::string dir = std::string(RUNTIME_TEST_TMP) + "/logconf-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string path = dir + "/level.ini";
    // A missing file and an empty one both give -ENOENT, a directory gives -EISDIR, and an endless
    // device gives -EFBIG.
    EXPECT_EQ(log_conf_read(path.c_str(), "daemon"), -ENOENT);
    { std::ofstream(path) << "[daemon]\nlog level = warning\n"; }
    EXPECT_EQ(log_conf_read(path.c_str(), "daemon"), LOG_LEVEL_WARNING);
    { std::ofstream(path, std::ios::trunc); }
    EXPECT_EQ(log_conf_read(path.c_str(), "daemon"), -ENOENT);
    EXPECT_EQ(log_conf_read(dir.c_str(), "daemon"), -EISDIR);
    // An endless or huge input is refused, not read into memory.
    EXPECT_EQ(log_conf_read("/dev/zero", "daemon"), -EFBIG);
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
