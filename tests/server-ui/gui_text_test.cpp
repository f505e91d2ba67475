// The texts and pictures of server-gui's items, from list entries.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server-ui/gui-text.h"

namespace {

// Builds a zeroed list entry for the tests. The name is copied with snprintf, so it is cut to the
// field and ends in a terminator. The serial is always "S1". Defaults: location {1,1}, shown as
// "1-1"; state unshared; address 255.255.255.255. The memcpy reads four bytes from ipv4, so a
// caller must pass at least four.
mvui_devlist_entry device(const char *name, std::vector<uint8_t> location = {1, 1},
                          uint8_t state = MVUI_DEV_UNSHARED, std::vector<uint8_t> ipv4 = {255, 255, 255, 255})
{
    mvui_devlist_entry e{};
    std::snprintf(e.info.name, sizeof e.info.name, "%s", name);
    std::snprintf(e.info.serial, sizeof e.info.serial, "S1");
    // At most eight location bytes are copied. Bytes not given stay zero from the
    // value-initialised entry.
    for (size_t i = 0; i < location.size() && i < 8; i++)
        e.info.location[i] = location[i];
    e.state = state;
    std::memcpy(e.ipv4, ipv4.data(), 4);
    return e;
}

// Splits on '\n' and always keeps the piece after the last break. So "a\nb" gives {"a","b"}, "a\n"
// gives {"a",""} and "" gives {""}, which lets a trailing newline show up in a comparison.
std::vector<std::string> lines(const std::string &s)
{
    std::vector<std::string> v;
    size_t from = 0;
    for (size_t p; (p = s.find('\n', from)) != std::string::npos; from = p + 1)
        v.push_back(s.substr(from, p - from));
    v.push_back(s.substr(from));
    return v;
}

TEST(GuiText, DeviceShortText)
{
    struct Case {
        mvui_devlist_entry e;
        std::vector<std::string> info;
    } cases[] = {
        {device("USB Keyboard"), {"USB Keyboard", "USB Port: 1-1", "Status: Ready for sharing"}},
        // 37 characters: broken at the last space among the first 31.
        {device("USB 2.0 High Speed Card Reader Writer", {1, 2, 3}),
         {"USB 2.0 High Speed Card Reader", "Writer", "USB Port: 1-2.3", "Status: Ready for sharing"}},
        // 31 characters fit.
        {device("0123456789012345678901234567890"),
         {"0123456789012345678901234567890", "USB Port: 1-1", "Status: Ready for sharing"}},
        // 40 characters without a space.
        {device("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"),
         {"ABCDEFGHIJKLMNOPQRSTUVWXYZab...", "USB Port: 1-1", "Status: Ready for sharing"}},
        // A second name line that is itself too long.
        {device("Front Panel Audio ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefgh"),
         {"Front Panel Audio", "ABCDEFGHIJKLMNOPQRSTUVWXYZab...", "USB Port: 1-1", "Status: Ready for sharing"}},
        {device("Disk", {1, 0}), {"Disk", "USB Port: unknown", "Status: Ready for sharing"}},
        {device("Disk", {0, 4}), {"Disk", "USB Port: unknown", "Status: Ready for sharing"}},
        {device("Disk", {2, 1, 2, 3, 4, 5, 6, 7}), {"Disk", "USB Port: 2-1.2.3.4.5.6.7", "Status: Ready for sharing"}},
        {device("Disk", {1, 1}, MVUI_DEV_SHARED), {"Disk", "USB Port: 1-1", "Status: Shared, not connected"}},
        // "Status: Shared, connected to 192.168.1.20" is 41 characters.
        {device("Disk", {1, 1}, MVUI_DEV_CONNECTED, {192, 168, 1, 20}),
         {"Disk", "USB Port: 1-1", "Status: Shared, connected to..."}},
        {device("Disk", {1, 1}, MVUI_DEV_CONNECTED), {"Disk", "USB Port: 1-1", "Status: Connected"}},
        // Cut on character boundaries: 40 two-byte characters.
        {device("ééééééééééééééééééééééééééééééééééééééé"),
         {"éééééééééééééééééééééééééééé...", "USB Port: 1-1", "Status: Ready for sharing"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.e.info.name);
        // Compares line by line, so a failure shows which line differs.
        EXPECT_EQ(lines(gui_device_texts(c.e).info), c.info);
    }
}

// The full text adds a Serial line and keeps the whole address that the short text cuts. Override
// name and serial take the place of the plain ones in both texts.
TEST(GuiText, DeviceFullTextUsesOverridesAndFullAddress)
{
    mvui_devlist_entry e = device("Disk", {1, 2, 3}, MVUI_DEV_CONNECTED, {192, 168, 1, 20});
    EXPECT_EQ(gui_device_texts(e).full_info,
              "Disk\nSerial: S1\nUSB Port: 1-2.3\nStatus: Shared, connected to 192.168.1.20");
    // The overrides are set only after the plain-field check, so one entry covers both cases.
    std::snprintf(e.info.override_name, sizeof e.info.override_name, "Backup disk");
    std::snprintf(e.info.override_serial, sizeof e.info.override_serial, "B7");
    EXPECT_EQ(lines(gui_device_texts(e).full_info)[0], "Backup disk");
    EXPECT_EQ(lines(gui_device_texts(e).full_info)[1], "Serial: B7");
    EXPECT_EQ(lines(gui_device_texts(e).info)[0], "Backup disk");
}

// Name and serial are escaped the way rt::escape_text does it: control bytes and ill-formed UTF-8
// become "\xNN", and well-formed characters stay. The name is the first line of both texts; the
// serial is on the second line of the full text.
TEST(GuiText, BrokenUtf8AndControlCharactersAreEscaped)
{
    struct Case {
        const char *name, *shown;
    } cases[] = {
        {"Bad\xffName\nTwo", "Bad\\xffName\\x0aTwo"},
        {"ok\xc3(\xe2\x82", "ok\\xc3(\\xe2\\x82"}, // c3 without its tail, e2 82 cut short
        {"\x1b[2J\r\x7f", "\\x1b[2J\\x0d\\x7f"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // a surrogate
        {"caf\xc3\xa9 \xf0\x9f\x94\x8c", "caf\xc3\xa9 \xf0\x9f\x94\x8c"},
    };
    for (const Case &c : cases) {
        mvui_devlist_entry e = device(c.name);
        // The serial gets the same raw bytes as the name, so the "Serial: " line checks its
        // escaping too.
        std::snprintf(e.info.serial, sizeof e.info.serial, "%s", c.name);
        const gui_texts t = gui_device_texts(e);
        EXPECT_EQ(lines(t.info)[0], c.shown) << c.name;
        EXPECT_EQ(lines(t.full_info)[0], c.shown) << c.name;
        EXPECT_EQ(lines(t.full_info)[1], std::string("Serial: ") + c.shown) << c.name;
    }
    // The host in the callback entry goes through the same escaping inside "Client on host:port".
    mvui_cbclist_entry cb{};
    std::snprintf(cb.prop.host, sizeof cb.prop.host, "client\r\n\xff");
    cb.prop.port = 1;
    EXPECT_EQ(lines(gui_cbc_texts(cb).full_info)[0], "Client on client\\x0d\\x0a\\xff:1");
}

// Callback texts are "host:port" and a status line. The full text prefixes "Client on ", and
// connected == 0 gives the reconnect status.
TEST(GuiText, CallbackTexts)
{
    mvui_cbclist_entry e{};
    std::snprintf(e.prop.host, sizeof e.prop.host, "client-a");
    e.prop.port = 33001;
    e.connected = 1;
    gui_texts t = gui_cbc_texts(e);
    EXPECT_EQ(t.info, "client-a:33001\nConnected");
    EXPECT_EQ(t.full_info, "Client on client-a:33001\nConnected");
    e.connected = 0;
    EXPECT_EQ(gui_cbc_texts(e).info, "client-a:33001\nHost unreachable, trying to reconnect");

    // A line that does not fit its 48-byte buffer keeps 44 bytes and "...".
    std::string host(60, 'h');
    // The full text below shows all 60 characters, so this test needs the host field to hold them.
    std::snprintf(e.prop.host, sizeof e.prop.host, "%s", host.c_str());
    // The short line is bounded by a 48-byte buffer with its terminator: 44 bytes plus "..." make
    // 47.
    EXPECT_EQ(lines(gui_cbc_texts(e).info)[0], std::string(44, 'h') + "...");
    EXPECT_EQ(lines(gui_cbc_texts(e).full_info)[0], "Client on " + host + ":33001");
    // 47 bytes fit exactly.
    EXPECT_EQ(gui_cut_to_buffer(std::string(47, 'x'), 48), std::string(47, 'x'));
    // 48 bytes leave no room for the terminator, so the cut gives 44 + 3 = 47 bytes.
    EXPECT_EQ(gui_cut_to_buffer(std::string(48, 'x'), 48), std::string(44, 'x') + "...");
    // Never inside a character: "é" is two bytes, the cut backs off.
    EXPECT_EQ(gui_cut_to_buffer(std::string(43, 'x') + "é" + std::string(10, 'y'), 48),
              std::string(43, 'x') + "...");
}

// Builds device info with a vendor and product id and a table of interface entries. The count is
// stored as uint8_t, so the list must fit the entries array.
mvui_device_info info_with(std::vector<mvui_intf_entry> entries, uint16_t vid = 0x1209, uint16_t pid = 1)
{
    mvui_device_info i{};
    i.vid = vid;
    i.pid = pid;
    i.entry_count = static_cast<uint8_t>(entries.size());
    for (size_t k = 0; k < entries.size(); k++)
        i.entries[k] = entries[k];
    return i;
}

// The cases rank the table's entries, and the strongest one picks the picture: keyboard over mass
// storage, audio over wireless. An empty table or unknown class gives ICON_DEVICE. One vendor and
// product pair picks ICON_IPHONE whatever its entries.
TEST(GuiText, DevicePicture)
{
    // A leading entry with 255 in its first field and class 0. An entry with 255 first decides on
    // its own ("communications") or when nothing ranks higher ("hub").
    const mvui_intf_entry dev0{255, 0, 0, 0};
    struct Case {
        const char *what;
        mvui_device_info info;
        gui_icon_slot slot;
    } cases[] = {
        {"no class table", info_with({}), ICON_DEVICE},
        {"keyboard beats mass storage", info_with({dev0, {0, 8, 6, 0x50}, {1, 3, 1, 1}}), ICON_KEYBOARD},
        {"mouse", info_with({dev0, {0, 3, 1, 2}}), ICON_MOUSE},
        {"other HID", info_with({dev0, {0, 3, 0, 0}}), ICON_OTHER_HID},
        {"vendor specific alone", info_with({dev0, {0, 0xff, 0, 0}}), ICON_DEVICE},
        {"floppy", info_with({dev0, {0, 8, 4, 0}}), ICON_FLOPPY},
        {"stick", info_with({dev0, {0, 8, 6, 0x50}}), ICON_OTHER_MASS_STORAGE},
        {"audio beats wireless", info_with({dev0, {0, 0xe0, 1, 1}, {1, 1, 1, 0}}), ICON_AUDIO},
        {"video", info_with({{255, 0xef, 2, 1}, {0, 0x0e, 1, 0}, {1, 1, 1, 0}}), ICON_VIDEO},
        {"CDC data", info_with({dev0, {0, 0x0a, 0, 0}}), ICON_CDC},
        {"communications", info_with({{255, 2, 0, 0}}), ICON_CDC},
        {"printer", info_with({dev0, {0, 7, 1, 2}}), ICON_PRINTER},
        {"smart card", info_with({dev0, {0, 0x0b, 0, 0}}), ICON_SMARTCARD},
        {"still image", info_with({dev0, {0, 6, 1, 1}}), ICON_STILL_IMAGE},
        {"hub: nothing ranks above 1, the device decides", info_with({{255, 9, 0, 0}, {0, 9, 0, 0}}), ICON_PORT},
        {"unknown class", info_with({{255, 0x42, 0, 0}}), ICON_DEVICE},
        {"the phone", info_with({dev0, {0, 6, 1, 1}}, 0x05ac, 0x12a8), ICON_IPHONE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE above names the case that fails.
        EXPECT_EQ(gui_device_icon_slot(c.info), c.slot);
    }
    // Ties go to the earlier entry.
    EXPECT_EQ(gui_device_main_interface(info_with({dev0, {0, 3, 1, 1}, {1, 3, 1, 1}})), 1u);
    // An unshared device gets ICON_COUNT instead of an overlay slot.
    EXPECT_EQ(gui_device_overlay_slot(MVUI_DEV_UNSHARED), ICON_COUNT);
    EXPECT_EQ(gui_device_overlay_slot(MVUI_DEV_SHARED), ICON_OVERLAY_SHARED);
    EXPECT_EQ(gui_device_overlay_slot(MVUI_DEV_CONNECTED), ICON_OVERLAY_CONNECTED);
}

} // namespace

// Why an import or export failed, as the error dialog shows it: the
// daemon's lines behind the failure's text, bounded in count and length;
// a line that is not safe text is escaped, an escaped one kept as it is.
TEST(GuiText, FailureWithTheDaemonsLines)
{
    const std::string what = "Unable to import the configuration file";
    std::string many;
    // Thirteen numbered lines, "1: ..." to "13: ...", each ending in a newline.
    for (int i = 1; i <= 13; i++) many += std::to_string(i) + ": Invalid option: x\n";
    // The expected text for the first ten of them: the first follows the failure's text after ":
    // ", the rest each start a new line with "line N: ".
    std::string ten = what + ": line 1: Invalid option: x";
    for (int i = 2; i <= 10; i++) ten += "\nline " + std::to_string(i) + ": Invalid option: x";
    // 300 characters are cut to 197 plus "...", which is 200.
    const std::string wide(300, 'a');
    struct Case {
        const char *name;
        // lines is the daemon's output; want is the whole text the dialog shows.
        std::string lines, want;
    } cases[] = {
        {"no lines", "", what},
        {"one line", "2: Invalid option: colour=red\n", what + ": line 2: Invalid option: colour=red"},
        {"two lines", "1: a\n3: b\n", what + ": line 1: a\nline 3: b"},
        {"no final line end, empty lines skipped", "1: a\n\n3: b", what + ": line 1: a\nline 3: b"},
        {"a reason, not a line of the file", "unable to create file /x: Read-only file system\n",
         what + ": unable to create file /x: Read-only file system"},
        {"a number without its colon", "12 files\n", what + ": 12 files"},
        {"escaped by the daemon: kept", "2: Invalid option: c=\\\\x1b\\u{2028}\\x00\n",
         what + ": line 2: Invalid option: c=\\\\x1b\\u{2028}\\x00"},
        {"raw controls: escaped", std::string("2: a\x1b[2Jb\xff\n"), what + ": line 2: a\\x1b[2Jb\\xff"},
        {"a wide line cut", wide + "\n", what + ": " + std::string(197, 'a') + "..."},
        {"thirteen lines", many, ten + "\n(3 more lines)"},
        {"eleven lines", many.substr(0, many.find("12:")), ten + "\n(1 more line)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Only lines of the form "number: text" are renumbered as "line N"; others, like "12
        // files", stay as they are. At most ten are shown, followed by "(k more lines)", or "line"
        // when k is 1. Empty lines are dropped.
        EXPECT_EQ(gui_failure_text(what, c.lines), c.want);
    }
}
