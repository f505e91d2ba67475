// client-gui's device item texts and pictures: line breaking and cutting,
// serial or port, status texts with the holder, and the picture chosen from
// the interface classes.
#include <cstring>
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client-ui/cgui-text.h"

namespace {

// strncpy copies at most one byte less than each field, and the value-initialised struct keeps the
// last byte zero. Location 1,2,3 yields the "USB Port: 1-2.3" line in the expected item texts.
mqusbsrv_ui_device_info info_named(const char *name, const char *serial = "")
{
    mqusbsrv_ui_device_info i{};
    std::strncpy(i.name, name, sizeof i.name - 1);
    std::strncpy(i.serial, serial, sizeof i.serial - 1);
    i.location[0] = 1;
    i.location[1] = 2;
    i.location[2] = 3;
    return i;
}

// Returns line n, counted from 0. Each pass moves past the next newline. The last line has no
// newline, so find gives npos, and substr treats npos - at as "the rest of the string".
std::string line(const std::string &text, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; i++)
        at = text.find('\n', at) + 1;
    return text.substr(at, text.find('\n', at) - at);
}

TEST(CguiText, NameBrokenAtTheLastSpaceOrCut)
{
    // Each case pairs a name with the whole item text: the name on one or two lines, the port
    // line, then the status line for the zero status and flags that info_named leaves.
    struct Case {
        const char *name;
        const char *item;
    } cases[] = {
        {"Short name", "Short name\nUSB Port: 1-2.3\nReady for connection"},
        {"USB 2.0 High Speed Card Reader Writer", "USB 2.0 High Speed Card\nReader Writer\nUSB Port: 1-2.3\nReady for connection"},
        // 40 characters without a space in the first 28.
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn", "ABCDEFGHIJKLMNOPQRSTUVWX...\nUSB Port: 1-2.3\nReady for connection"},
        // Second line of 28 characters or more is cut.
        {"Word ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", "Word\nABCDEFGHIJKLMNOPQRSTUVWX...\nUSB Port: 1-2.3\nReady for connection"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cgui::device_text(info_named(c.name)).item, c.item) << c.name;
    }
    // 35 characters, the last space among the first 28 at position 21.
    const std::string n35 = "ABCDEFGHIJKLMNOPQRSTU VWXYZabcdefgh";
    ASSERT_EQ(n35.size(), 35u);
    const auto t = cgui::device_text(info_named(n35.c_str()));
    EXPECT_EQ(line(t.item, 0), "ABCDEFGHIJKLMNOPQRSTU");
    EXPECT_EQ(line(t.item, 1), "VWXYZabcdefgh");
}

TEST(CguiText, SerialLineCutAtTwentyEightCharacters)
{
    // "S/n: " plus 22 characters is 27 and fits. Plus 23 it would be 28, so the serial keeps 19
    // characters and three dots, ending at 27 again. The full text keeps the whole serial.
    const std::string s22(22, 'S'), s23(23, 'S');
    EXPECT_EQ(line(cgui::device_text(info_named("n", s22.c_str())).item, 1), "S/n: " + s22);
    EXPECT_EQ(line(cgui::device_text(info_named("n", s23.c_str())).item, 1), "S/n: " + s23.substr(0, 19) + "...");
    EXPECT_EQ(line(cgui::device_text(info_named("n", s23.c_str())).full, 1), "Serial number: " + s23);
}

TEST(CguiText, NameAndSerialFromTheServerAreEscaped)
{
    // Control bytes and malformed UTF-8 in a name or serial come out as \xNN escapes in both
    // texts. The well-formed two-byte sequence in the last case passes unchanged.
    struct Case {
        const char *text, *shown;
    } cases[] = {
        {"Disk\r\nX", "Disk\\x0d\\x0aX"},
        {"\x1b[2J\x07", "\\x1b[2J\\x07"},
        {"a\xff\xc3(", "a\\xff\\xc3("},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case &c : cases) {
        const auto t = cgui::device_text(info_named(c.text, c.text));
        EXPECT_EQ(line(t.full, 0), c.shown) << c.text;
        EXPECT_EQ(line(t.full, 1), std::string("Serial number: ") + c.shown) << c.text;
        EXPECT_EQ(line(t.item, 0), c.shown) << c.text;
    }
}

TEST(CguiText, PortPath)
{
    // Byte 0 is printed before the dash and the following bytes are joined by dots up to the first
    // zero, so the 5 in a is never reached. b stops before any second byte and c starts with zero;
    // both give "unknown". d uses all eight bytes.
    const uint8_t a[8] = {1, 2, 3, 0, 5};
    const uint8_t b[8] = {1, 0, 3};
    const uint8_t c[8] = {0, 2, 3};
    const uint8_t d[8] = {2, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(cgui::format_port_path(a), "1-2.3");
    EXPECT_EQ(cgui::format_port_path(b), "unknown");
    EXPECT_EQ(cgui::format_port_path(c), "unknown");
    EXPECT_EQ(cgui::format_port_path(d), "2-1.2.3.4.5.6.7");
}

TEST(CguiText, StatusTextsWithTheHolder)
{
    struct Case {
        uint8_t status;
        uint32_t flags;
        const char *item_status;
        const char *full_status;
    } cases[] = {
        {MQUI_DEVSTATUS_AVAILABLE, 0, "Ready for connection", "Device is shared on the server, not connected"},
        {MQUI_DEVSTATUS_AVAILABLE, MQUI_DEVFLAG_PASSWORD, "Authentication required",
         "Device is shared on the server, not connected, authentication required"},
        {MQUI_DEVSTATUS_CONNECTED, 0, "Connected", "Device is connected"},
        {MQUI_DEVSTATUS_OCCUPIED, 0, "Occupied by 10.0.0.5", "Device is occupied by 10.0.0.5"},
        {MQUI_DEVSTATUS_WAIT_RELEASE, 0, "Waiting for device", "Device will be connected when released by 10.0.0.5"},
        {MQUI_DEVSTATUS_WAITING, 0, "Waiting for device", "Waiting for device"},
        {9, 0, "", ""},
    };
    for (const Case &c : cases) {
        mqusbsrv_ui_device_info i = info_named("Dev", "S1");
        i.status = c.status;
        i.flags = c.flags;
        const uint8_t holder[4] = {10, 0, 0, 5};
        std::memcpy(i.holder, holder, 4);
        const auto t = cgui::device_text(i);
        EXPECT_EQ(line(t.item, 2), c.item_status) << int(c.status);
        EXPECT_EQ(line(t.full, 2), c.full_status) << int(c.status);
    }
}

TEST(CguiText, PictureFromTheBestInterfaceAndOverlayFromTheStatus)
{
    // slot is the expected picture index. With several interfaces, the one that ranks highest
    // decides, and the vendor-specific class falls back to the device picture.
    struct Case {
        std::vector<std::array<uint8_t, 3>> classes;
        unsigned slot;
    } cases[] = {
        {{}, 10},
        {{{{0x08, 0x06, 0x50}}, {{0x03, 0x01, 0x01}}}, 13}, // keyboard beats mass storage
        {{{{0xFF, 0, 0}}, {{0x09, 0, 0}}}, 10},            // vendor-specific: device picture
        {{{{0x03, 0x00, 0x02}}}, 14},
        {{{{0x03, 0x00, 0x00}}}, 15},
        {{{{0x08, 0x04, 0x00}}}, 12},
        {{{{0x09, 0, 0}}}, 17},                             // entry 0 is kept when nothing ranks higher
        {{{{0x0E, 0, 0}}, {{0x01, 0, 0}}}, 21},
        {{{{0xE0, 0, 0}}}, 24},
        {{{{0x0A, 0, 0}}}, 22},
    };
    for (const Case &c : cases) {
        mqusbsrv_ui_device_info i{};
        // class_count tells device_picture_slot how many classes entries to read. Each entry holds
        // the class, subclass and protocol bytes.
        i.class_count = uint8_t(c.classes.size());
        for (size_t k = 0; k < c.classes.size(); k++)
            std::memcpy(i.classes[k], c.classes[k].data(), 3);
        EXPECT_EQ(cgui::device_picture_slot(i), c.slot) << c.classes.size();
    }
    // With no interfaces at all, this vendor and product pair alone selects slot 23, where the
    // empty case above gives 10.
    mqusbsrv_ui_device_info phone{};
    phone.vid = 0x05AC;
    phone.pid = 0x12A8;
    EXPECT_EQ(cgui::device_picture_slot(phone), 23u);

    mqusbsrv_ui_device_info i{};
    // The overlay is -1 for a zero status without the password flag, and 28 with the flag alone. A
    // connected, occupied or waiting status replaces it with its own slot although the flag stays
    // set.
    EXPECT_EQ(cgui::device_overlay_slot(i), -1);
    i.flags = MQUI_DEVFLAG_PASSWORD;
    EXPECT_EQ(cgui::device_overlay_slot(i), 28);
    i.status = MQUI_DEVSTATUS_CONNECTED;
    EXPECT_EQ(cgui::device_overlay_slot(i), 25);
    i.status = MQUI_DEVSTATUS_OCCUPIED;
    EXPECT_EQ(cgui::device_overlay_slot(i), 26);
    i.status = MQUI_DEVSTATUS_WAITING;
    EXPECT_EQ(cgui::device_overlay_slot(i), 27);
}

// The verdict on one of the window's own connect requests: one that was not
// judged or not sent says why; the others show nothing here (a refused password asks
// again through the password dialog, the device view shows the rest).
TEST(CguiText, ConnectVerdictTexts)
{
    // Only these four verdicts have a text. The loop below checks that the rest return nullptr.
    EXPECT_STREQ(cgui::connect_verdict_text(MVSRV_ERR_REPLACED),
                 "The USB device was not connected: a newer connect request took the place of this one.");
    EXPECT_STREQ(cgui::connect_verdict_text(MVSRV_ERR_TOO_MANY_WAITING),
                 "The USB device was not connected: too many connect requests wait for it. Try again later.");
    EXPECT_STREQ(cgui::connect_verdict_text(MVSRV_ERR_ALREADY), "The USB device is connected already.");
    EXPECT_STREQ(cgui::connect_verdict_text(MVSRV_ERR_RENUMBERED),
                 "The USB device was not connected: it was plugged in again or listed anew meanwhile. Connect it "
                 "again.");
    for (uint32_t e : {MVSRV_ERR_NONE, MVSRV_ERR_AUTH, MVSRV_ERR_BUSY, MVSRV_ERR_GONE, MVSRV_ERR_FAILED})
        EXPECT_EQ(cgui::connect_verdict_text(e), nullptr) << e;
}

} // namespace
