// Server control protocol frames: the daemon's size rules, the front end's
// response rules, and the encoders against hand-built byte images.
#include "ctlproto/mvui-frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The same two-pass sizing as elsewhere, but f returns void, so callbacks can use ASSERT_EQ
// inside. A failed assertion in the callback ends only that call.
template <class F>
bytes encode(F f)
{
    // An empty span makes the writer count without storing, as the writer test below shows.
    mvui_writer count({});
    f(count);
    bytes out(count.size());
    mvui_writer w(out);
    f(w);
    EXPECT_TRUE(w.fits());
    EXPECT_EQ(w.size(), out.size());
    return out;
}

// Appends v's bytes in host order, matching the order the hello test reads with memcpy.
void put32(bytes &b, uint32_t v)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 4);
}

void put16(bytes &b, uint16_t v)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + 2);
}

// One length byte, then the characters with no terminator; the image is consistent only for
// strings of up to 255 characters.
void putstr(bytes &b, const std::string &s)
{
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

TEST(MvuiHello, HostOrderMagicAndVersion)
{
    uint8_t h[8];
    // Eight bytes: magic, then version, each 4 bytes in host order.
    mvui_hello_encode(h);
    uint32_t magic, version;
    std::memcpy(&magic, h, 4);
    std::memcpy(&version, h + 4, 4);
    EXPECT_EQ(magic, 0x7A716A6Eu);
    EXPECT_EQ(version, 5u);
    EXPECT_TRUE(mvui_hello_ok(h));
    // Overwriting the first version byte with 4 makes the version no longer match, and the hello
    // is rejected.
    h[4] = 4;
    EXPECT_FALSE(mvui_hello_ok(h));
}

TEST(MvuiHeader, RoundTrip)
{
    uint8_t b[12];
    // The 12-byte header holds command, tag and size, each a full 32 bits wide.
    mvui_hdr_encode({7, 0xdeadbeef, 513}, b);
    mvui_hdr h = mvui_hdr_decode(b);
    EXPECT_EQ(h.command, 7u);
    EXPECT_EQ(h.tag, 0xdeadbeefu);
    EXPECT_EQ(h.size, 513u);
}

// The daemon's header checks: tag, command range, first size rule and cap.
TEST(MvuiRequestRules, Header)
{
    struct Case {
        uint32_t cmd, tag, size;
        bool ok;
    } cases[] = {
        {0, 1, 1, true},      {0, 1, 0, false},    {0, 1, 2, false},
        {0, 0, 1, false},     // tag 0
        {14, 1, 0, false},    {0xffffffff, 1, 0, false},
        {1, 9, 0, true},      {1, 9, 1, false},
        {2, 9, 4, true},      {2, 9, 5, false},    {3, 9, 3, false},
        {4, 9, 6, true},      {4, 9, 5, false},    {4, 9, 4096, true}, {4, 9, 4097, false},
        {5, 9, 4, true},
        {6, 9, 2, true},      {6, 9, 1, false},    {7, 9, 2 + 65535, true},
        {7, 9, 128 * 1024 + 1, false},             {6, 9, 0xffffffff, false},
        {8, 9, 4, true},      {8, 9, 3, false},    {8, 9, 4097, false},
        {9, 9, 1, true},      {9, 9, 0, false},
        {10, 9, 4, true},     {11, 9, 0, true},    {11, 9, 4, false},
        {12, 9, 4, true},     {13, 9, 4, true},    {13, 9, 0, false},
    };
    // Every case also pins the tag, so the tag rule and the size rules are checked together.
    for (const Case &c : cases)
        EXPECT_EQ(mvui_request_header_ok({c.cmd, c.tag, c.size}), c.ok)
            << "cmd " << c.cmd << " tag " << c.tag << " size " << c.size;
}

// The second rules read length fields inside the payload.
TEST(MvuiRequestRules, PayloadLengths)
{
    // A 4-byte id, an interface byte of 255, and a password length of 10: 6 + 10 = 16 bytes are
    // needed, so 15 falls one short.
    bytes share = {1, 0, 0, 0, 255, 10};
    share.resize(15); // pl = 10 needs 16 bytes
    EXPECT_FALSE(mvui_request_payload_ok(MVUI_CMD_SHARE, share));
    share.resize(16);
    EXPECT_TRUE(mvui_request_payload_ok(MVUI_CMD_SHARE, share));
    share.resize(40); // bytes beyond the fields are allowed
    EXPECT_TRUE(mvui_request_payload_ok(MVUI_CMD_SHARE, share));

    bytes path;
    // The length field claims 5 path bytes but only 4 follow. Adding a fifth makes it valid, and
    // the same rule covers import and export.
    put16(path, 5);
    path.insert(path.end(), {'/', 'a', 'b', 'c'});
    EXPECT_FALSE(mvui_request_payload_ok(MVUI_CMD_IMPORT_CONFIG, path));
    path.push_back('d');
    EXPECT_TRUE(mvui_request_payload_ok(MVUI_CMD_EXPORT_CONFIG, path));

    // host "ab", port, password length 3: 4 + 2 + 3 bytes.
    bytes cb = {2, 'a', 'b', 0x10, 0x27, 3, 'x', 'y'};
    EXPECT_FALSE(mvui_request_payload_ok(MVUI_CMD_ADD_CALLBACK, cb));
    cb.push_back('z');
    EXPECT_TRUE(mvui_request_payload_ok(MVUI_CMD_ADD_CALLBACK, cb));
    // A host length that runs past the payload, before the password length
    // could even be read.
    bytes cb2 = {200, 'a', 'b', 0, 0, 0};
    EXPECT_FALSE(mvui_request_payload_ok(MVUI_CMD_ADD_CALLBACK, cb2));

    // The host length must fit the bytes that follow: 3 claimed with 2 present is refused, 2 with
    // 2 passes.
    EXPECT_FALSE(mvui_request_payload_ok(MVUI_CMD_GET_CALLBACK_ID, bytes{3, 'a', 'b'}));
    EXPECT_TRUE(mvui_request_payload_ok(MVUI_CMD_GET_CALLBACK_ID, bytes{2, 'a', 'b'}));
}

TEST(MvuiRequest, EncodeDecodeEveryCommand)
{
    mvui_request_args a;
    a.id = 0x12345;
    a.on = 1;
    a.intf = 3;
    a.port = 20005;
    a.password = "secret";
    a.path = "/etc/x.conf";
    a.host = "client.example";
    // Every command below MVUI_CMD_COUNT must encode, pass the header rule with tag 1, and decode
    // back the fields it carries.
    for (uint32_t cmd = 0; cmd < MVUI_CMD_COUNT; cmd++) {
        SCOPED_TRACE(cmd);
        bytes p = encode([&](mvui_writer &w) { ASSERT_EQ(mvui_request_encode(cmd, a, w), 0); });
        ASSERT_TRUE(mvui_request_header_ok({cmd, 1, uint32_t(p.size())}));
        mvui_request_args d;
        ASSERT_EQ(mvui_request_decode(cmd, p, &d), 0);
        switch (cmd) {
        case MVUI_CMD_SET_NOTIFICATION:
            EXPECT_EQ(d.on, 1);
            break;
        case MVUI_CMD_SHARE:
            EXPECT_EQ(d.id, a.id);
            EXPECT_EQ(d.intf, 3);
            EXPECT_EQ(d.password, "secret");
            break;
        case MVUI_CMD_IMPORT_CONFIG:
        case MVUI_CMD_EXPORT_CONFIG:
            EXPECT_EQ(d.path, a.path);
            break;
        case MVUI_CMD_ADD_CALLBACK:
            EXPECT_EQ(d.host, a.host);
            EXPECT_EQ(d.port, 20005);
            EXPECT_EQ(d.password, "secret");
            break;
        case MVUI_CMD_GET_CALLBACK_ID:
            EXPECT_EQ(d.host, a.host);
            break;
        case MVUI_CMD_LIST:
        case MVUI_CMD_LIST_CALLBACK:
            // List commands carry no payload, so the encoder must write nothing for them.
            EXPECT_TRUE(p.empty());
            break;
        default:
            EXPECT_EQ(d.id, a.id);
        }
    }
    // Exact image of a share request with an empty password: size 6.
    mvui_request_args s;
    s.id = 7;
    s.intf = 255;
    // A 4-byte id, the interface byte and a zero password length: 6 bytes, the least a share
    // takes.
    bytes p = encode([&](mvui_writer &w) { mvui_request_encode(MVUI_CMD_SHARE, s, w); });
    bytes want;
    put32(want, 7);
    want.push_back(255);
    want.push_back(0);
    EXPECT_EQ(p, want);
}

TEST(MvuiRequest, StringsTooLongForTheirField)
{
    std::string big(256, 'h');
    bytes out(1024);
    mvui_request_args a;
    a.host = big;
    mvui_writer w(out);
    // One length byte limits a host to 255 characters, so 256 is refused for both callback
    // commands.
    EXPECT_EQ(mvui_request_encode(MVUI_CMD_ADD_CALLBACK, a, w), -EMSGSIZE);
    EXPECT_EQ(mvui_request_encode(MVUI_CMD_GET_CALLBACK_ID, a, w), -EMSGSIZE);
    a.host = "h";
    a.password = big;
    EXPECT_EQ(mvui_request_encode(MVUI_CMD_SHARE, a, w), -EMSGSIZE);
    // A 2-byte length field caps a path at 65535 bytes, so 65536 is refused. Command 99 is unknown
    // and gets -EINVAL.
    std::string path(65536, 'p');
    a.path = path;
    EXPECT_EQ(mvui_request_encode(MVUI_CMD_IMPORT_CONFIG, a, w), -EMSGSIZE);
    EXPECT_EQ(mvui_request_encode(99, a, w), -EINVAL);
}

TEST(MvuiWriter, CountsPastTheEndWithoutWriting)
{
    uint8_t buf[3] = {9, 9, 9};
    // A 2-byte span receives a 4-byte write: size still advances to 4 and fits() turns false,
    // while the third byte of the array is left untouched.
    mvui_writer w(std::span<uint8_t>(buf, 2));
    w.u32(0x01020304);
    EXPECT_EQ(w.size(), 4u);
    EXPECT_FALSE(w.fits());
    EXPECT_EQ(buf[2], 9); // nothing past the buffer
}

bytes response(uint8_t status, const bytes &data)
{
    // Fills every byte with the status, then overwrites from index 1 with data, leaving the status
    // first.
    bytes r(1 + data.size(), status);
    std::copy(data.begin(), data.end(), r.begin() + 1);
    return r;
}

TEST(MvuiDevinfo, EncodedLayoutAndMinimalSize)
{
    mvui_intf_entry dev_entry{255, 0, 0, 0};
    mvui_devinfo d;
    d.vid = 0x1209;
    d.pid = 0x0d01;
    d.bcd_device = 0x0100;
    d.bus = 1;
    d.ports[0] = 2;
    d.product = "Disk";
    d.entries = std::span(&dev_entry, 1);
    bytes data = encode([&](mvui_writer &w) { ASSERT_EQ(mvui_devinfo_encode(d, w), 0); });
    // Response size 20 + l2 + 4 for a device without serial or overrides
    // and with the device-level entry only.
    EXPECT_EQ(data.size() + 1, 20u + 4 + 4);
    // Layout: vid, pid and bcd_device at 2 bytes each, then bus and 7 port bytes. Four
    // length-prefixed strings follow (serial, product, then two more), then an entry count and one
    // 4-byte entry.
    bytes want;
    put16(want, 0x1209);
    put16(want, 0x0d01);
    put16(want, 0x0100);
    want.insert(want.end(), {1, 2, 0, 0, 0, 0, 0, 0});
    putstr(want, "");
    putstr(want, "Disk");
    putstr(want, "");
    putstr(want, "");
    want.insert(want.end(), {1, 255, 0, 0, 0});
    EXPECT_EQ(data, want);

    mvui_response r;
    const bytes whole = response(0, data); // the decoded views point into it
    ASSERT_EQ(mvui_response_decode(MVUI_CMD_DEVINFO, whole, &r), 0);
    EXPECT_EQ(r.devinfo.vid, 0x1209);
    EXPECT_EQ(r.devinfo.product, "Disk");
    EXPECT_EQ(r.devinfo.entry_count(), 1u);
    EXPECT_EQ(r.devinfo.entry(0).number, 255);

    std::string big(256, 's');
    d.serial = big;
    mvui_writer w({});
    // A 256-character serial cannot fit its one length byte, so the encoder refuses it.
    EXPECT_EQ(mvui_devinfo_encode(d, w), -EMSGSIZE);
}

// The front end's rule for command 2: strings and entries must account for
// exactly the bytes after the fixed part.
TEST(MvuiDevinfo, LibraryRule)
{
    // Builds a reply of 14 zero fixed bytes, four length-prefixed strings, an entry count n, and
    // entry_bytes bytes of 7.
    auto image = [](const std::vector<std::string> &strs, uint8_t n, size_t entry_bytes) {
        bytes b(14, 0);
        for (const auto &s : strs)
            putstr(b, s);
        b.push_back(n);
        b.resize(b.size() + entry_bytes, 7);
        return response(0, b);
    };
    mvui_response r;
    EXPECT_EQ(mvui_response_decode(2, image({"", "", "", ""}, 0, 0), &r), 0);
    // Two entries need exactly 8 bytes, so each entry is 4 bytes. With 7 or 9 the count no longer
    // matches the remainder, and the reply is refused.
    const bytes good = image({"ser", "prod", "o", "name"}, 2, 8);
    EXPECT_EQ(mvui_response_decode(2, good, &r), 0);
    EXPECT_EQ(r.devinfo.serial, "ser");
    EXPECT_EQ(r.devinfo.override_name, "name");
    EXPECT_EQ(r.devinfo.entry(1).cls, 7);
    EXPECT_EQ(mvui_response_decode(2, image({"ser", "prod", "o", "name"}, 2, 7), &r), -EPROTO);
    EXPECT_EQ(mvui_response_decode(2, image({"ser", "prod", "o", "name"}, 2, 9), &r), -EPROTO);
    // Dropping the last byte removes the entry count itself.
    bytes short_one = image({"", "", "", ""}, 0, 0);
    short_one.pop_back();
    EXPECT_EQ(mvui_response_decode(2, short_one, &r), -EPROTO);
    // A string length larger than what follows.
    bytes b(14, 0);
    // The first string is empty, and the second claims 200 bytes with only 3 left.
    b.insert(b.end(), {0, 200, 0, 0, 0});
    EXPECT_EQ(mvui_response_decode(2, response(0, b), &r), -EPROTO);
    // A failure status carries no data worth reading.
    EXPECT_EQ(mvui_response_decode(2, bytes{2}, &r), 0);
    EXPECT_EQ(r.status, 2);
}

// A failed import carries the file's diagnostic lines, a failed export
// why it failed; other failures' bytes are not looked at.
TEST(MvuiResponse, FailedImportCarriesTheFilesLines)
{
    mvui_response r;
    const std::string text = "2: Wrong definition of hardware id: hwid=zz\n";
    bytes failed = {MVUI_STATUS_FAILED};
    failed.insert(failed.end(), text.begin(), text.end());
    // After a failed import, every byte past the status is taken as diagnostic text. A bare status
    // gives empty text.
    ASSERT_EQ(mvui_response_decode(MVUI_CMD_IMPORT_CONFIG, failed, &r), 0);
    EXPECT_EQ(r.status, MVUI_STATUS_FAILED);
    EXPECT_EQ(r.diagnostics, text);
    ASSERT_EQ(mvui_response_decode(MVUI_CMD_IMPORT_CONFIG, bytes{MVUI_STATUS_FAILED}, &r), 0);
    EXPECT_EQ(r.diagnostics, "");
    ASSERT_EQ(mvui_response_decode(MVUI_CMD_EXPORT_CONFIG, failed, &r), 0);
    EXPECT_EQ(r.diagnostics, text);
    // The same bytes after a failed share are ignored: diagnostics stay empty while the status is
    // still reported.
    ASSERT_EQ(mvui_response_decode(MVUI_CMD_SHARE, failed, &r), 0);
    EXPECT_EQ(r.status, MVUI_STATUS_FAILED);
    EXPECT_EQ(r.diagnostics, "");
}

// A refused import or export says whether the file (the reason byte) or
// the requester was refused; other commands' refusals carry nothing.
TEST(MvuiResponse, RefusedFileCarriesItsReason)
{
    struct Case {
        uint32_t command;
        bytes payload;
        bool file;
    } cases[] = {
        {MVUI_CMD_IMPORT_CONFIG, {MVUI_STATUS_FORBIDDEN, MVUI_FORBIDDEN_FILE}, true},
        {MVUI_CMD_EXPORT_CONFIG, {MVUI_STATUS_FORBIDDEN, MVUI_FORBIDDEN_FILE}, true},
        {MVUI_CMD_IMPORT_CONFIG, {MVUI_STATUS_FORBIDDEN}, false},
        {MVUI_CMD_EXPORT_CONFIG, {MVUI_STATUS_FORBIDDEN, 7}, false},
        {MVUI_CMD_SHARE, {MVUI_STATUS_FORBIDDEN, MVUI_FORBIDDEN_FILE}, false},
        {MVUI_CMD_EXPORT_CONFIG, {MVUI_STATUS_FAILED, MVUI_FORBIDDEN_FILE}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << c.command << ", " << c.payload.size() << " bytes");
        mvui_response r;
        ASSERT_EQ(mvui_response_decode(c.command, c.payload, &r), 0);
        EXPECT_EQ(r.status, c.payload[0]);
        EXPECT_EQ(r.file_forbidden, c.file);
    }
}

TEST(MvuiResponse, LibraryRulesOfTheOtherCommands)
{
    mvui_response r;
    bytes list;
    // A 4-byte count, then that many 4-byte ids.
    put32(list, 2);
    put32(list, 5);
    put32(list, 6);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_LIST, response(0, list), &r), 0);
    EXPECT_EQ(r.count, 2u);
    // Dropping a byte leaves a partial id, which the callback list refuses too.
    list.pop_back();
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_LIST_CALLBACK, response(0, list), &r), -EPROTO);
    bytes huge;
    // 4 × 0x40000001 wraps to 4 in 32 bits, which would match the 4 bytes present. The decoder
    // refuses it anyway.
    put32(huge, 0x40000001); // 4 n wraps around in 32 bits
    put32(huge, 1);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_LIST, response(0, huge), &r), -EPROTO);

    // A state byte and 4 address bytes. All-255 address bytes decode as MVUI_NO_ADDRESS, and one
    // byte fewer is refused.
    bytes st = {1, 255, 255, 255, 255, 255};
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_DEVSTATE, response(0, st), &r), 0);
    EXPECT_EQ(r.devstate.state, MVUI_DEV_SHARED);
    EXPECT_EQ(r.devstate.addr, MVUI_NO_ADDRESS);
    st.pop_back();
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_DEVSTATE, response(0, st), &r), -EPROTO);

    // A share reply is the status alone: one extra byte, or no status byte at all, is refused.
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_SHARE, bytes{0}, &r), 0);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_SHARE, bytes{0, 1}, &r), -EPROTO);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_SHARE, bytes{}, &r), -EPROTO);
    // The callback-state reply is one connected byte after the status.
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_GET_CALLBACK_STATE, bytes{0, 1}, &r), 0);
    EXPECT_EQ(r.connected, 1);
    bytes id;
    put32(id, 77);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_ADD_CALLBACK, response(0, id), &r), 0);
    EXPECT_EQ(r.id, 77u);

    // The callback properties reply is host, port and password; cutting its last byte makes the
    // reply refused.
    bytes prop = encode([](mvui_writer &w) {
        ASSERT_EQ(mvui_cbc_prop_encode({"host", 20005, "pw"}, w), 0);
    });
    const bytes whole = response(0, prop);
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_GET_CALLBACK_PROP, whole, &r), 0);
    EXPECT_EQ(r.cbc.host, "host");
    EXPECT_EQ(r.cbc.port, 20005);
    EXPECT_EQ(r.cbc.password, "pw");
    prop.pop_back();
    EXPECT_EQ(mvui_response_decode(MVUI_CMD_GET_CALLBACK_PROP, response(0, prop), &r), -EPROTO);
}

TEST(MvuiNotification, SizesPerKind)
{
    struct Case {
        uint32_t kind;
        uint32_t size;
    } cases[] = {{1, 4}, {2, 4}, {3, 10}, {4, 4}, {5, 4}, {6, 5}};
    for (const Case &c : cases) {
        mvui_notification n;
        n.kind = c.kind;
        n.id = 0x42;
        n.state = {MVUI_DEV_CONNECTED, 255, {10, 213, 0, 2}};
        n.connected = 1;
        bytes p = encode([&](mvui_writer &w) { ASSERT_EQ(mvui_notification_encode(n, w), 0); });
        ASSERT_EQ(p.size(), c.size) << c.kind;
        mvui_notification d;
        ASSERT_EQ(mvui_notification_decode(c.kind, p, &d), 0);
        EXPECT_EQ(d.id, 0x42u);
        if (c.kind == 3) {
            EXPECT_EQ(d.state.state, MVUI_DEV_CONNECTED);
            // The address sits at bytes 6 through 9 of kind 3, first octet first, whatever the
            // host order.
            EXPECT_EQ(p[6], 10); // first octet first
            EXPECT_EQ(p[9], 2);
        }
        if (c.kind == 6) {
            EXPECT_EQ(d.connected, 1);
        }
        // One byte past the kind's size is refused, so each kind's size is exact.
        p.push_back(0);
        EXPECT_EQ(mvui_notification_decode(c.kind, p, &d), -EPROTO);
    }
    mvui_notification d;
    // An unknown kind returns 1 rather than -EPROTO.
    EXPECT_EQ(mvui_notification_decode(7, bytes{1, 2}, &d), 1);
    mvui_writer w({});
    mvui_notification bad;
    bad.kind = 0;
    // Kind 0 cannot be encoded and gives -EINVAL.
    EXPECT_EQ(mvui_notification_encode(bad, w), -EINVAL);
}

} // namespace
