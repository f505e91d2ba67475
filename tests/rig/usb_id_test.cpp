// The VID:PID arguments of the rig's libusb programs.
#include "tests/rig/usb-id.h"

#include <gtest/gtest.h>

// Each case goes through rig::parse_usb_id: a false result is all that rejected text must give,
// and accepted text must also give exact numbers, e.g. "1:A" yields 0x0001 and 0x000a.
TEST(UsbId, ParsesTwoShortHexNumbersOnly)
{
    struct Case {
        const char *text;
        bool ok;
        uint16_t vid, pid;
    } cases[] = {
        {"1209:0d05", true, 0x1209, 0x0d05},
        {"1:A", true, 0x0001, 0x000a},
        {"ffff:FFFF", true, 0xffff, 0xffff},
        {"12090:1", false, 0, 0},     // five digits would be cut silently
        {"1209:0d05x", false, 0, 0},  // trailing text
        {"1209", false, 0, 0},
        {"1209:", false, 0, 0},
        {":1", false, 0, 0},
        {"-1:1", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        // Failures report the case's text.
        SCOPED_TRACE(c.text);
        uint16_t vid = 0, pid = 0;
        EXPECT_EQ(rig::parse_usb_id(c.text, &vid, &pid), c.ok);
        // On failure parse_usb_id never writes vid or pid, so they are checked only on success.
        if (c.ok) {
            EXPECT_EQ(vid, c.vid);
            EXPECT_EQ(pid, c.pid);
        }
    }
}
