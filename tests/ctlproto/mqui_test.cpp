// Client control protocol frames: the daemon's size rules per command, the
// front end's reply rules, and the encoders against hand-built byte images.
#include "ctlproto/mqui-frames.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Runs f twice: first against a writer over an empty span, which only counts the bytes f would
// write, then against a buffer of exactly that size. Both runs must return 0, and the second must
// fit and fill the buffer. f must therefore produce the same bytes on both calls.
template <class F>
bytes encode(F f)
{
    // A writer with no storage writes nothing and still advances its size, so this pass yields the
    // payload length alone.
    mqui_writer count({});
    EXPECT_EQ(f(count), 0);
    bytes out(count.size());
    mqui_writer w(out);
    EXPECT_EQ(f(w), 0);
    // fits() confirms the real pass stayed inside the buffer, and the size check confirms the
    // counting pass predicted it exactly.
    EXPECT_TRUE(w.fits());
    EXPECT_EQ(w.size(), out.size());
    return out;
}

// Builds the payload of command cmd from the fields of a that the command carries, sized exactly
// by encode.
bytes request(uint32_t cmd, const mqui_request_args &a)
{
    return encode([&](mqui_writer &w) { return mqui_request_encode(cmd, a, w); });
}

// Appends the four bytes of v as they lie in memory, that is in host byte order, the same order
// the hello test reads back with memcpy.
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

// One length byte, then the characters with no terminator. The length is cast to uint8_t, so the
// image is consistent only for strings of up to 255 characters.
void putstr(bytes &b, const std::string &s)
{
    b.push_back(uint8_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// A server properties block built by hand.
bytes prop_block(const std::string &host, uint16_t port, uint8_t autoc, uint8_t pwflag,
                 const std::string &pw, uint32_t iso)
{
    // Layout: length-prefixed host, 2-byte port, autoconnect byte, password flag byte,
    // length-prefixed password, 4-byte value. That is 1+2+1+1+1+4 = 10 fixed bytes plus the two
    // strings, so "srv" with an empty password gives 13.
    bytes b;
    putstr(b, host);
    put16(b, port);
    b.push_back(autoc);
    b.push_back(pwflag);
    putstr(b, pw);
    put32(b, iso);
    return b;
}

// True only when both the daemon's header size rule and the payload decoder accept p. The decoder
// runs even when the header fails, so the two can be checked to agree.
bool accepted(uint32_t cmd, const bytes &p)
{
    mqui_request_args a;
    // The header is {kind, tag, size}. Tag 1 is an arbitrary nonzero value, and the size is the
    // whole payload length.
    const bool hdr = mqui_request_header_ok({cmd, 1, uint32_t(p.size())});
    const int rc = mqui_request_decode(cmd, p, &a);
    // A payload that the header check refuses is never decoded.
    if (!hdr) {
        EXPECT_EQ(rc, -EPROTO);
    }
    return hdr && rc == 0;
}

// The hello is 8 bytes: a 4-byte magic and a 4-byte version, both read back in host order with
// memcpy.
TEST(MquiHello, HostOrderMagicAndVersion)
{
    uint8_t h[8];
    mqui_hello_encode(h);
    uint32_t magic, version;
    std::memcpy(&magic, h, 4);
    std::memcpy(&version, h + 4, 4);
    EXPECT_EQ(magic, 0x7A716B77u);
    EXPECT_EQ(version, 10u);
    EXPECT_TRUE(mqui_hello_ok(h));
    // Flipping the low bit of the first magic byte is enough for mqui_hello_ok to reject the
    // hello.
    h[0] ^= 1;
    EXPECT_FALSE(mqui_hello_ok(h));
}

// The 12-byte header holds kind, tag and size, each round-tripping unchanged, including a tag
// wider than 8 bits.
TEST(MquiHeader, RoundTripAndFrameBuild)
{
    uint8_t raw[12];
    mqui_hdr_encode({7, 0xABCD, 99}, raw);
    const mqui_hdr h = mqui_hdr_decode(raw);
    EXPECT_EQ(h.kind, 7u);
    EXPECT_EQ(h.tag, 0xABCDu);
    EXPECT_EQ(h.size, 99u);

    mqui_request_args a;
    a.id = 5;
    // mqui_frame_build puts the 12-byte header in front of the callback's payload. Command 5
    // carries a 4-byte id, so the frame is 12 + 4 = 16 bytes and the size field reads 4.
    const bytes f = mqui_frame_build(MQUI_CMD_SERVER_CONNECT, 3,
                                     [&](mqui_writer &w) { return mqui_request_encode(5, a, w); });
    ASSERT_EQ(f.size(), 16u);
    const mqui_hdr fh = mqui_hdr_decode(f.data());
    EXPECT_EQ(fh.kind, 5u);
    EXPECT_EQ(fh.tag, 3u);
    EXPECT_EQ(fh.size, 4u);
    // When the payload callback fails, the builder returns an empty frame rather than a header
    // with no payload.
    EXPECT_TRUE(mqui_frame_build(0, 0, [](mqui_writer &) { return -EINVAL; }).empty());
}

// Sizes of the payload that the daemon takes or refuses, command by command.
TEST(MquiRequestRules, SizesPerCommand)
{
    struct row {
        uint32_t cmd;
        uint32_t size;
        bool ok;
    };
    // Each row is one size tried against one command, probing just inside and outside a bound.
    // Fixed-size commands such as 5, 11 or 20 take only their one size. Commands 12 and 13 take
    // anything from 8 up to 264 bytes, which is 8 bytes of ids plus up to 255 password characters
    // and a NUL. Commands 15, 25 and 0xFFFFFFFF are refused at any size.
    const row rows[] = {
        {0, 1, true},   {0, 0, false},  {0, 2, false},   {1, 0, true},    {1, 1, false},
        {4, 5, true},   {4, 4, false},  {5, 4, true},    {5, 5, false},   {6, 5, true},
        {7, 4, true},   {9, 4, true},   {10, 4, true},   {11, 8, true},   {11, 9, false},
        {12, 8, true},  {12, 7, false}, {12, 264, true}, {12, 265, false}, {13, 8, true},
        {13, 264, true}, {13, 265, false}, {14, 5, true}, {14, 4, false}, {15, 0, false},
        {18, 0, true},  {18, 4, false}, {19, 4, true},   {20, 12, true},  {20, 11, false},
        {21, 12, true}, {22, 8, true},  {22, 9, false},  {24, 0, true},   {24, 1, false},
        {25, 0, false}, {0xFFFFFFFF, 0, false},
    };
    // Every row uses tag 1, so only the command and size decide the outcome.
    for (const row &r : rows)
        EXPECT_EQ(mqui_request_header_ok({r.cmd, 1, r.size}), r.ok)
            << "command " << r.cmd << " size " << r.size;
    // An unknown command has cap 0. Server add's cap of 520 is the 10 fixed bytes of a properties
    // block plus two 255-character strings. Set-prop adds a 4-byte id and a force byte: 520 + 5 =
    // 525.
    EXPECT_EQ(mqui_request_size_cap(15), 0u);
    EXPECT_EQ(mqui_request_size_cap(MQUI_CMD_SERVER_ADD), 520u);
    EXPECT_EQ(mqui_request_size_cap(MQUI_CMD_SERVER_SET_PROP), 525u);
    EXPECT_FALSE(mqui_command_known(15));
    EXPECT_TRUE(mqui_command_known(24));
}

TEST(MquiRequestRules, LengthsInsidePayloads)
{
    // Command 2: host and port, trailing bytes tolerated.
    bytes getid;
    // 1 + 4 bytes of host plus a 2-byte port gives 7 bytes, the least command 2 accepts for this
    // host.
    putstr(getid, "host");
    put16(getid, 5500);
    EXPECT_TRUE(accepted(2, getid));
    // One byte past the port is still accepted: command 2 does not require an exact size.
    getid.push_back(9);
    EXPECT_TRUE(accepted(2, getid));
    bytes shortid;
    putstr(shortid, "host");
    // A single byte where the port needs two leaves the payload one byte short.
    shortid.push_back(1);
    EXPECT_FALSE(accepted(2, shortid));

    // Command 3: exact block size, host not empty.
    const bytes add = prop_block("h1", 5500, 1, 1, "pw", 0);
    EXPECT_TRUE(accepted(3, add));
    // For command 3, the block must end exactly at the payload's end, so one byte too many or one
    // too few is refused.
    bytes longer = add;
    longer.push_back(0);
    EXPECT_FALSE(accepted(3, longer));
    EXPECT_FALSE(accepted(3, bytes(add.begin(), add.end() - 1)));
    // The layout is valid but the host is empty; command 3 refuses this even though its sizes are
    // right.
    EXPECT_FALSE(accepted(3, prop_block("", 5500, 0, 0, "", 0)));
    // Both strings at 255 characters make 10 + 255 + 255 = 520 bytes, exactly the cap for server
    // add.
    EXPECT_TRUE(accepted(3, prop_block(std::string(255, 'h'), 1, 0, 1, std::string(255, 'p'), 0)));

    // Command 8: id and force in front; an empty host passes the size rules.
    bytes set;
    // A 4-byte id and a force byte come first, so byte 5 is the block's host length byte. The
    // empty-host block adds 10 bytes, for 15 in all.
    put32(set, 4);
    set.push_back(1);
    const bytes blk = prop_block("", 1, 0, 0, "", 0);
    set.insert(set.end(), blk.begin(), blk.end());
    EXPECT_TRUE(accepted(8, set));
    bytes set2 = set;
    set2[5] = 3; // host length beyond the payload
    EXPECT_FALSE(accepted(8, set2));

    // Commands 16, 17: the path fits in the payload.
    bytes path;
    // A 2-byte path length, then the path with no terminator.
    put16(path, 4);
    path.insert(path.end(), {'/', 't', 'm', 'p'});
    EXPECT_TRUE(accepted(16, path));
    EXPECT_TRUE(accepted(17, path));
    // Rewriting the first byte of the length field makes it claim more than the four bytes that
    // follow, whichever byte order the host uses.
    path[0] = 5;
    EXPECT_FALSE(accepted(16, path));

    // Command 23: exactly pl + 9.
    bytes cb;
    // A 4-byte value, a 2-byte port, two single bytes and a length-prefixed password: 4+2+1+1+1 =
    // 9 fixed bytes plus 3 characters gives 12.
    put32(cb, 0);
    put16(cb, 5600);
    cb.push_back(1);
    cb.push_back(0);
    putstr(cb, "abc");
    EXPECT_TRUE(accepted(23, cb));
    cb.push_back(0);
    EXPECT_FALSE(accepted(23, cb));
}

TEST(MquiRequest, DevicePasswordUpTo255Characters)
{
    mqui_request_args a;
    a.id = 2;
    a.device_id = 77;
    // Without a password part.
    bytes p = request(12, a);
    // With no password, the payload is only the two 4-byte ids: 8 bytes.
    EXPECT_EQ(p.size(), 8u);
    mqui_request_args d;
    ASSERT_EQ(mqui_request_decode(12, p, &d), 0);
    EXPECT_FALSE(d.has_password);
    EXPECT_EQ(d.device_id, 77u);

    const std::string longest(255, 'x');
    a.password = longest;
    // 8 bytes of ids, 255 characters and a terminating NUL give 264, the top of command 12's size
    // range.
    p = request(12, a);
    EXPECT_EQ(p.size(), 264u);
    EXPECT_EQ(p.back(), 0);
    ASSERT_TRUE(accepted(12, p));
    ASSERT_EQ(mqui_request_decode(12, p, &d), 0);
    EXPECT_TRUE(d.has_password);
    EXPECT_EQ(d.password, longest);

    a.password = std::string(256, 'x');
    // The encoder refuses a 256-character password with -EMSGSIZE, even on a counting writer with
    // no storage.
    mqui_writer w({});
    EXPECT_EQ(mqui_request_encode(12, a, w), -EMSGSIZE);

    // 256 characters without NUL: within the frame cap, but too long.
    bytes raw(8, 0);
    // 8 zero bytes followed by 256 'y' already make 264 bytes, so the resize changes nothing. The
    // header rule passes, but no NUL appears within the allowed length.
    raw.insert(raw.end(), 256, 'y');
    raw.resize(264);
    EXPECT_FALSE(accepted(12, raw));
    // An empty password part (a lone NUL) is a password part.
    bytes lone(8, 0);
    // 9 bytes: the ids plus a lone NUL. has_password separates this empty password from the 8-byte
    // payload that has no password part at all.
    lone.push_back(0);
    ASSERT_EQ(mqui_request_decode(12, lone, &d), 0);
    EXPECT_TRUE(d.has_password);
    EXPECT_TRUE(d.password.empty());
}

TEST(MquiRequest, RoundTripEveryCommand)
{
    // Every field gets a distinct non-default value once, so each command's decode can be checked
    // against the fields it carries.
    mqui_request_args a;
    a.on = 1;
    a.id = 0x01020304;
    a.device_id = 0x0A0B0C0D;
    a.force = 1;
    a.allow = 1;
    a.host = "server.example";
    a.port = 5500;
    a.prop = {"h", 5501, 1, 1, "secret", 70};
    a.path = "/root/conf";
    a.location = {1, 2, 3, 0, 0, 0, 0, 0};
    a.timeout = 10;
    a.interval = 3;
    a.cb_addr = 0x7F000001;
    a.cb_port = 5600;
    a.confirm = 1;
    a.password_flag = 1;
    a.cb_password = "cbpw";
    // Walks command numbers 0 through 24, skipping unknown ones such as 15. Each encoded payload
    // must pass both the header rule and the decoder.
    for (uint32_t cmd = 0; cmd <= 24; cmd++) {
        if (!mqui_command_known(cmd))
            continue;
        const bytes p = request(cmd, a);
        mqui_request_args d;
        ASSERT_TRUE(accepted(cmd, p)) << "command " << cmd;
        ASSERT_EQ(mqui_request_decode(cmd, p, &d), 0);
        // Commands that fall to the default case get only the round-trip checks above. Command
        // 12's password handling is tested separately.
        switch (cmd) {
        case 0:
            EXPECT_EQ(d.on, 1);
            break;
        case 2:
            EXPECT_EQ(d.host, a.host);
            EXPECT_EQ(d.port, 5500);
            break;
        case 3:
        case 8:
            EXPECT_EQ(d.prop.host, "h");
            EXPECT_EQ(d.prop.port, 5501);
            EXPECT_EQ(d.prop.autoconnect, 1);
            EXPECT_EQ(d.prop.password_flag, 1);
            EXPECT_EQ(d.prop.password, "secret");
            EXPECT_EQ(d.prop.iso_cache_ms, 70u);
            if (cmd == 8) {
                EXPECT_EQ(d.id, a.id);
                EXPECT_EQ(d.force, 1);
            }
            break;
        case 11:
        case 13:
            EXPECT_EQ(d.id, a.id);
            EXPECT_EQ(d.device_id, a.device_id);
            break;
        case 14:
            EXPECT_EQ(d.allow, 1);
            break;
        case 16:
        case 17:
            EXPECT_EQ(d.path, a.path);
            break;
        case 20:
        case 21:
            EXPECT_EQ(d.location, a.location);
            break;
        case 22:
            EXPECT_EQ(d.timeout, 10u);
            EXPECT_EQ(d.interval, 3u);
            break;
        case 23:
            EXPECT_EQ(d.cb_addr, 0x7F000001u);
            EXPECT_EQ(d.cb_port, 5600);
            EXPECT_EQ(d.confirm, 1);
            EXPECT_EQ(d.password_flag, 1);
            EXPECT_EQ(d.cb_password, "cbpw");
            break;
        case 4:
        case 5:
        case 6:
        case 7:
        case 9:
        case 10:
        case 19:
            EXPECT_EQ(d.id, a.id);
            break;
        default:
            break;
        }
    }
    mqui_writer w({});
    // The encoder refuses an unknown command with -EINVAL. It also refuses server add with an
    // empty host, the same case the decoder refuses in the hand-built test.
    EXPECT_EQ(mqui_request_encode(15, a, w), -EINVAL);
    a.prop.host = "";
    EXPECT_EQ(mqui_request_encode(3, a, w), -EINVAL);
}

TEST(MquiRequest, ServerAddImageByHand)
{
    mqui_request_args a;
    a.prop = {"srv", 0x1234, 1, 0, "", 0};
    const bytes want = prop_block("srv", 0x1234, 1, 0, "", 0);
    // The encoder's output must equal the hand-built image byte for byte: 3 host characters plus
    // the 10 fixed bytes.
    EXPECT_EQ(request(3, a), want);
    EXPECT_EQ(want.size(), 3u + 10u);
}

TEST(MquiResponse, ListsAndIds)
{
    // Reply to command 1 on a daemon without servers: the status byte alone.
    mqui_response r;
    ASSERT_EQ(mqui_response_decode(1, bytes{0}, &r), 0);
    EXPECT_EQ(r.count, 0u);

    // A status byte 0, then one entry per server, written by mqui_server_entry_encode from an id
    // and a callback flag. The decoder reads them back by index.
    const bytes list = encode([](mqui_writer &w) {
        w.u8(0);
        mqui_server_entry_encode(3, 0, w);
        mqui_server_entry_encode(9, 1, w);
        return 0;
    });
    ASSERT_EQ(mqui_response_decode(1, list, &r), 0);
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.list_id(1), 9u);
    EXPECT_EQ(r.list_callback(1), 1);
    // Cutting the last byte leaves a partial entry, so the list is refused rather than shortened.
    EXPECT_EQ(mqui_response_decode(1, bytes(list.begin(), list.end() - 1), &r), -EPROTO);

    // After the status byte come bare 4-byte ids; the count is the number of 4-byte groups, here 8
    // / 4 = 2.
    bytes ids{0};
    put32(ids, 11);
    put32(ids, 12);
    ASSERT_EQ(mqui_response_decode(10, ids, &r), 0);
    ASSERT_EQ(r.count, 2u);
    EXPECT_EQ(r.list_id(0), 11u);
    // A ninth byte leaves a partial id, which command 18's decoder refuses.
    ids.push_back(0);
    EXPECT_EQ(mqui_response_decode(18, ids, &r), -EPROTO);

    // An OK reply to command 3 carries the new 4-byte id after the status.
    bytes id{0};
    put32(id, 42);
    ASSERT_EQ(mqui_response_decode(3, id, &r), 0);
    EXPECT_EQ(r.id, 42u);
    // A failure status carries no body and is not checked.
    ASSERT_EQ(mqui_response_decode(3, bytes{4}, &r), 0);
    EXPECT_EQ(r.status, 4);
    // Not even a status byte: refused for any command.
    EXPECT_EQ(mqui_response_decode(3, bytes{}, &r), -EPROTO);
    // One body byte after an OK status is refused for command 22.
    EXPECT_EQ(mqui_response_decode(22, bytes{0, 1}, &r), -EPROTO);
    // Command 9's reply is the status, then a state byte, then an error byte.
    ASSERT_EQ(mqui_response_decode(9, bytes{0, 4, 6}, &r), 0);
    EXPECT_EQ(r.state, 4);
    EXPECT_EQ(r.error, 6);
}

TEST(MquiResponse, ServerPropNeverCarriesAPasswordWhenTheDaemonSendsIt)
{
    // The daemon's get-prop reply writes the password flag as 2 with an empty password string. The
    // decoder must hand back exactly that.
    const bytes reply = encode([](mqui_writer &w) {
        w.u8(0);
        return mqui_server_prop_encode({"host", 5500, 0, 2, "", 50}, w);
    });
    mqui_response r;
    ASSERT_EQ(mqui_response_decode(7, reply, &r), 0);
    EXPECT_EQ(r.prop.host, "host");
    EXPECT_EQ(r.prop.password_flag, 2);
    EXPECT_TRUE(r.prop.password.empty());
    EXPECT_EQ(r.prop.iso_cache_ms, 50u);
    // One byte past the block is refused, so the reply must end where the properties block ends.
    bytes bad = reply;
    bad.push_back(0);
    EXPECT_EQ(mqui_response_decode(7, bad, &r), -EPROTO);
}

TEST(MquiResponse, DeviceInfoSizeAndFields)
{
    // Six class bytes decode as class_count() 2, so each class takes three bytes and index 3 is
    // the start of the second class.
    const uint8_t classes[] = {8, 6, 80, 3, 1, 1};
    mqui_devinfo d;
    d.vid = 0x1234;
    d.pid = 0x5678;
    d.rev = 0x0100;
    d.location = {1, 4, 0, 0, 0, 0, 0, 0};
    d.holder = {10, 0, 0, 2};
    d.flags = 3;
    d.serial = "SN1";
    d.name = "Stick";
    d.class_bytes = classes;
    d.status = MQUI_DEVSTATUS_OCCUPIED;
    const bytes reply = encode([&](mqui_writer &w) {
        w.u8(0);
        return mqui_devinfo_encode(d, w);
    });
    // 27 bytes for the status and fixed fields, plus 3 serial, 5 name and 6 class bytes, gives 41.
    EXPECT_EQ(reply.size(), 27u + 3 + 5 + 6);
    // Holder in network order: first octet first.
    EXPECT_EQ(reply[1 + 14], 10);
    EXPECT_EQ(reply[1 + 17], 2);
    mqui_response r;
    ASSERT_EQ(mqui_response_decode(11, reply, &r), 0);
    EXPECT_EQ(r.devinfo.vid, 0x1234);
    EXPECT_EQ(r.devinfo.location, d.location);
    EXPECT_EQ(r.devinfo.holder, d.holder);
    EXPECT_EQ(r.devinfo.flags, 3u);
    EXPECT_EQ(r.devinfo.serial, "SN1");
    EXPECT_EQ(r.devinfo.name, "Stick");
    ASSERT_EQ(r.devinfo.class_count(), 2u);
    EXPECT_EQ(r.devinfo.class_bytes[3], 3);
    EXPECT_EQ(r.devinfo.status, MQUI_DEVSTATUS_OCCUPIED);

    // Lengths that claim more bytes than there are.
    for (size_t at : {size_t(1 + 22), size_t(1 + 26), size_t(1 + 32)}) {
        bytes bad = reply;
        bad[at] = 200;
        EXPECT_EQ(mqui_response_decode(11, bad, &r), -EPROTO) << at;
    }
    // Twenty bytes are fewer than the fixed part needs, so the reply is refused before any length
    // is read.
    EXPECT_EQ(mqui_response_decode(11, bytes(20, 0), &r), -EPROTO);
}

TEST(MquiResponse, DiscoveredServer)
{
    // The reply is the status, then a length-prefixed host, a 2-byte port and a password-required
    // byte.
    const bytes reply = encode([](mqui_writer &w) {
        w.u8(0);
        return mqui_dscv_info_encode({"10.0.0.1", 5500, 1}, w);
    });
    mqui_response r;
    ASSERT_EQ(mqui_response_decode(19, reply, &r), 0);
    EXPECT_EQ(r.dscv.host, "10.0.0.1");
    EXPECT_EQ(r.dscv.port, 5500);
    EXPECT_EQ(r.dscv.password_required, 1);
    // A host length of 9 with only 3 bytes after it is refused.
    EXPECT_EQ(mqui_response_decode(19, bytes{0, 9, 0, 0, 0}, &r), -EPROTO);
}

// The outcome of an import or export after the status byte: its layout by
// hand, with any status; the status alone still reads (older daemons); the
// bounds of the texts and their number; nothing may follow it.
TEST(MquiResponse, FileOutcomeAfterAnyStatus)
{
    for (uint32_t cmd : {MQUI_CMD_CONFIG_IMPORT, MQUI_CMD_CONFIG_EXPORT}) {
        SCOPED_TRACE(cmd);
        mqui_response r;
        // Either status with no body decodes, leaving the outcome empty.
        for (uint8_t st : {MQUI_STATUS_OK, MQUI_STATUS_FAILED}) {
            ASSERT_EQ(mqui_response_decode(cmd, bytes{st}, &r), 0);
            EXPECT_EQ(r.status, st);
            EXPECT_TRUE(r.file.empty());
        }

        mqui_file_outcome o;
        o.reason = "line 2: unknown section: x";
        const bytes failed = encode([&](mqui_writer &w) {
            w.u8(MQUI_STATUS_FAILED);
            return mqui_file_outcome_encode(o, w);
        });
        // Hand image: status, 2-byte reason length, reason text, 4-byte count of entries left out,
        // and 2-byte count of listed texts, here zero.
        bytes image{MQUI_STATUS_FAILED};
        put16(image, uint16_t(o.reason.size()));
        image.insert(image.end(), o.reason.begin(), o.reason.end());
        put32(image, 0);
        put16(image, 0);
        EXPECT_EQ(failed, image);
        ASSERT_EQ(mqui_response_decode(cmd, failed, &r), 0);
        EXPECT_EQ(r.status, MQUI_STATUS_FAILED);
        EXPECT_EQ(r.file.reason, o.reason);
        EXPECT_EQ(r.file.left_out, 0u);

        mqui_file_outcome left;
        // Two listed texts with 40 left out. Each text keeps its own length, so embedded quotes
        // and blanks round-trip unchanged.
        left.left_out = 40;
        left.listed = {"device serial \"a b\" of server h: its serial holds a blank", "x"};
        const bytes ok = encode([&](mqui_writer &w) {
            w.u8(MQUI_STATUS_OK);
            return mqui_file_outcome_encode(left, w);
        });
        ASSERT_EQ(mqui_response_decode(cmd, ok, &r), 0);
        EXPECT_EQ(r.file.reason, "");
        EXPECT_EQ(r.file.left_out, 40u);
        ASSERT_EQ(r.file.listed.size(), 2u);
        EXPECT_EQ(r.file.listed[0], left.listed[0]);
        EXPECT_EQ(r.file.listed[1], "x");

        // Cut short, or a byte behind it: refused with status 0, the body
        // left unread with another status.
        bytes cut(ok.begin(), ok.end() - 1), longer = ok;
        longer.push_back(0);
        EXPECT_EQ(mqui_response_decode(cmd, cut, &r), -EPROTO);
        EXPECT_EQ(mqui_response_decode(cmd, longer, &r), -EPROTO);
        // The same over-long body under the failed status decodes without error, but the outcome
        // comes back empty instead of being read.
        longer[0] = MQUI_STATUS_FAILED;
        ASSERT_EQ(mqui_response_decode(cmd, longer, &r), 0);
        EXPECT_TRUE(r.file.empty());
        // More texts named than entries left out, or over the bounds.
        bytes more{MQUI_STATUS_OK};
        put16(more, 0);
        put32(more, 0);
        put16(more, 1);
        put16(more, 1);
        more.push_back('x');
        EXPECT_EQ(mqui_response_decode(cmd, more, &r), -EPROTO);
    }
    mqui_file_outcome o;
    // A reason one byte over MQUI_FILE_TEXT_MAX is refused; dropping one character brings it to
    // the bound, which is accepted.
    std::string long_text(MQUI_FILE_TEXT_MAX + 1, 'x');
    o.reason = long_text;
    mqui_writer w({});
    EXPECT_EQ(mqui_file_outcome_encode(o, w), -EMSGSIZE);
    o.reason = std::string_view(long_text).substr(1);
    EXPECT_EQ(mqui_file_outcome_encode(o, w), 0);
    // One listed text over MQUI_FILE_LISTED_MAX is refused; at the bound it passes. Setting
    // left_out to 1 then makes the texts outnumber the entries left out, which is refused again.
    o.listed.assign(MQUI_FILE_LISTED_MAX + 1, "x");
    o.left_out = 100;
    EXPECT_EQ(mqui_file_outcome_encode(o, w), -EMSGSIZE);
    o.listed.resize(MQUI_FILE_LISTED_MAX);
    EXPECT_EQ(mqui_file_outcome_encode(o, w), 0);
    o.left_out = 1;
    EXPECT_EQ(mqui_file_outcome_encode(o, w), -EMSGSIZE);
    // Nothing to say: nothing written.
    mqui_writer none({});
    // An empty outcome writes zero bytes, so the reply stays the bare status.
    EXPECT_EQ(mqui_file_outcome_encode(mqui_file_outcome{}, none), 0);
    EXPECT_EQ(none.size(), 0u);
}

TEST(MquiNotification, SizesOfEveryKind)
{
    // Expected sizes for kinds 0 through 14. Kind 7 reads 517 here with no host: 4 + 1 + 2 + 510
    // bytes, from its layout below.
    const uint32_t sizes[15] = {0, 5, 4, 4, 6, 11, 8, 517, 8, 12, 4, 4, 12, 12, 14};
    for (uint32_t k = 0; k < 15; k++)
        EXPECT_EQ(mqui_notification_size(k), sizes[k]) << k;
    EXPECT_EQ(mqui_notification_size(15), 0u);
    // The callback-request size grows with the host: 517 + 11 = 528 for an 11-character host.
    EXPECT_EQ(mqui_notification_size(MQUI_NOTIFY_CB_REQUEST, 11), 528u);
}

TEST(MquiNotification, RoundTripEveryKind)
{
    // Four bytes of text, including NULs, are given. The decoder returns 510 bytes, so the encoder
    // pads the text field with zeros to that fixed width.
    const uint8_t text[] = {'h', 0, 'i', 0};
    for (uint32_t k = 1; k <= 14; k++) {
        mqui_notification n;
        n.kind = k;
        n.id = 7;
        n.device_id = 8;
        n.prev_device_id = 9;
        n.request_tag = 0x01020304;
        n.callback = 1;
        n.state = 4;
        n.error = 6;
        n.devstatus = 2;
        n.location = {2, 1, 0, 0, 0, 0, 0, 0};
        n.host = "callhome.lan";
        n.text = text;
        const bytes p = encode([&](mqui_writer &w) { return mqui_notification_encode(n, w); });
        // Each encoded notification is exactly the size the table gives for its kind and this
        // 12-character host.
        EXPECT_EQ(p.size(), mqui_notification_size(k, n.host.size())) << k;
        mqui_notification d;
        ASSERT_EQ(mqui_notification_decode(k, p, &d), 0) << k;
        EXPECT_EQ(d.id, 7u);
        if (k == 5 || k == 6 || k == 8 || k == 9 || k == 14) {
            EXPECT_EQ(d.device_id, 8u);
        }
        if (k == 9) {
            EXPECT_EQ(d.prev_device_id, 9u);
        }
        if (k == 14) {
            // {server id, device id, tag, state, error}
            EXPECT_EQ(d.request_tag, 0x01020304u);
            // The literal assumes a little-endian host, because the 4-byte fields are written in
            // host order.
            EXPECT_EQ(p, (bytes{7, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1, 4, 6}));
        }
        if (k == 4 || k == 5 || k == 14) {
            EXPECT_EQ(d.state, 4);
            EXPECT_EQ(d.error, 6);
        }
        if (k == 5) {
            EXPECT_EQ(d.devstatus, 2);
        }
        if (k == 12 || k == 13) {
            EXPECT_EQ(d.location, n.location);
        }
        if (k == 7) {
            EXPECT_EQ(d.host, "callhome.lan");
            ASSERT_EQ(d.text.size(), 510u);
            EXPECT_EQ(d.text[2], 'i');
            EXPECT_EQ(d.text[509], 0);
        }
        // One byte short of what the kind needs.
        EXPECT_EQ(mqui_notification_decode(k, bytes(p.begin(), p.end() - 1), &d), -EPROTO)
            << k;
    }
    mqui_notification d;
    // An unknown kind returns 1, not -EPROTO, even with bytes present.
    EXPECT_EQ(mqui_notification_decode(15, bytes(14, 0), &d), 1);
}

TEST(MquiNotification, CallbackRequestLengthsChecked)
{
    bytes p;
    put32(p, 1);
    putstr(p, "abc");
    // The text length claims 512 bytes and they are present, but 512 exceeds the 510-byte text
    // field, so the notification is refused.
    put16(p, 512);
    p.resize(p.size() + 512);
    mqui_notification d;
    EXPECT_EQ(mqui_notification_decode(7, p, &d), -EPROTO);
    bytes q;
    put32(q, 1);
    q.push_back(50); // host longer than the payload
    put16(q, 0);
    EXPECT_EQ(mqui_notification_decode(7, q, &d), -EPROTO);
}

// Who may run each command: a desktop user's commands are open to everyone,
// changes of the stored settings need the control group, settings files
// root; a status 11 is a refusal for lack of rights except to a device
// connect, where it asks for the device's password.
TEST(MquiAccess, EachCommandWithWhoMayRunIt)
{
    struct Case {
        uint32_t command;
        mqui_access who;
    };
    // Unnumbered commands 15 and 25 and 0xFFFFFFFF map to root, the strictest level, along with
    // the settings-file commands.
    const Case cases[] = {
        {MQUI_CMD_SET_NOTIFICATION, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_LIST, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_GETID, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_ADD, MQUI_ACCESS_CONTROL_GROUP},
        {MQUI_CMD_SERVER_REMOVE, MQUI_ACCESS_CONTROL_GROUP},
        {MQUI_CMD_SERVER_CONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_DISCONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_GET_PROP, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SERVER_SET_PROP, MQUI_ACCESS_CONTROL_GROUP},
        {MQUI_CMD_SERVER_GET_STATE, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_DEVICE_LIST, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_DEVICE_GET_INFO, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_DEVICE_CONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_DEVICE_DISCONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_CB_ALLOW, MQUI_ACCESS_ANYONE},
        {15, MQUI_ACCESS_ROOT},
        {MQUI_CMD_CONFIG_IMPORT, MQUI_ACCESS_ROOT},
        {MQUI_CMD_CONFIG_EXPORT, MQUI_ACCESS_ROOT},
        {MQUI_CMD_DISCOVERED_SERVER_LIST, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_DISCOVERED_SERVER_INFO, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_PORT_CONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_PORT_DISCONNECT, MQUI_ACCESS_ANYONE},
        {MQUI_CMD_SET_PING, MQUI_ACCESS_CONTROL_GROUP},
        {MQUI_CMD_CALLBACK_ENABLE, MQUI_ACCESS_CONTROL_GROUP},
        {MQUI_CMD_CALLBACK_DISABLE, MQUI_ACCESS_CONTROL_GROUP},
        {25, MQUI_ACCESS_ROOT},
        {0xFFFFFFFFu, MQUI_ACCESS_ROOT},
    };
    // MQUI_STATUS_AUTH_REQUIRED counts as a rights refusal only for commands not open to anyone,
    // so device connect, which is open to all, never reads it as one. OK, failed and not-found
    // never count for any command.
    for (const Case &c : cases) {
        EXPECT_EQ(mqui_command_access(c.command), c.who) << c.command;
        const bool refusal = c.who != MQUI_ACCESS_ANYONE;
        EXPECT_EQ(mqui_refused_for_rights(c.command, MQUI_STATUS_AUTH_REQUIRED), refusal) << c.command;
        for (uint32_t st : {MQUI_STATUS_OK, MQUI_STATUS_FAILED, MQUI_STATUS_NOT_FOUND})
            EXPECT_FALSE(mqui_refused_for_rights(c.command, st)) << c.command << " " << st;
    }
}

} // namespace
