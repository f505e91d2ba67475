// A repeating failure is reported once, again when it changes, and once when
// it clears.
#include "runtime/repeat-note.h"

#include <gtest/gtest.h>

#include <vector>

// Each case runs a fresh RepeatNote through its outcomes. changed() must be true exactly when an
// outcome differs from the one before, and the start counts as a success. So 0,0,0 reports
// nothing, and 101,101,0 reports both the first failure and the clear.
TEST(RepeatNote, ReportsChangesOnly)
{
    struct Case {
        const char *what;
        std::vector<int> outcomes;   // 0: success
        std::vector<bool> reported;
    } cases[] = {
        {"success only", {0, 0, 0}, {false, false, false}},
        {"the same failure every try", {101, 101, 101, 101}, {true, false, false, false}},
        {"failure, then another", {101, 101, 113, 113}, {true, false, true, false}},
        {"failure clears, comes back", {101, 101, 0, 0, 101}, {true, false, true, false, true}},
        {"alternating", {101, 113, 101}, {true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rt::RepeatNote note;
        std::vector<bool> got;
        for (int o : c.outcomes)
            got.push_back(note.changed(o));
        EXPECT_EQ(got, c.reported);
        // last() holds the most recent outcome, whether a failure or 0.
        EXPECT_EQ(note.last(), c.outcomes.back());
    }
}
