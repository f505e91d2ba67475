// A failure that repeats on every retry (the same cause each time) is worth
// one log line, not one per retry: RepeatNote remembers what was last
// reported, so the caller logs a failure once, again only when it changes,
// and once more when it clears.
#pragma once

namespace rt {

class RepeatNote {
public:
    // Notes the outcome of one try: 0 for success, any other value naming the
    // failure (an errno, or a stage and an errno combined). True when it
    // differs from the last outcome noted: the caller logs it (for 0: that
    // the failure has cleared).
    bool changed(int outcome)
    {
        if (outcome == last_)
            return false;
        last_ = outcome;
        return true;
    }
    int last() const { return last_; }

private:
    int last_ = 0;
};

} // namespace rt
