// Device records in-process: decoding device reports, the table and how a
// report finds its record again, statuses, auto-connect rules, connect and
// release requests, connect replies into the descriptor cache with the
// virtual port enabled on the stand-in controller, withdrawals, server-side
// releases and feature echoes. Runs under vhcemu.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/conf.h"
#include "client/db-record.h"
#include "client/db.h"
#include "client/dev.h"
#include "client/hcd.h"
#include "client/mvsrv.h"
#include "client/server.h"
#include "client/ui-int.h"
#include "proto/desc.h"
#include "proto/wire.h"
#include "runtime/byteorder.h"
#include "testbed/testbed.h"
#include "tests/common/linked_hosts.h"
#include "client_vhc_util.h"

namespace {

using bytes = std::vector<uint8_t>;

using client_vhc::collect;
using client_vhc::control;

// A mass-storage stick's report; unless given, its port follows its id, so
// devices of distinct ids never share a location.
net_device_info make_info(uint32_t id, const std::string &serial = "S1", uint8_t bus = 1, uint8_t port = 0)
{
    if (!port)
        port = uint8_t(1 + id % 100);
    net_device_info d;
    d.shared = 1;
    d.device_id = id;
    d.vid = 0x1209;
    d.pid = 0x0d01;
    d.rev = 0x0100;
    uint8_t ports[1] = {port};
    dev_location_code(bus, ports, 1, d.location);
    d.classes = {{0, 0, 0}, {8, 6, 0x50}};
    d.serial = serial;
    d.name = "Emulated Disk";
    for (int i = 0; i < 20; i++)
        d.nonce[i] = uint8_t(i * 7);
    return d;
}

// A device descriptor, one configuration (one interface, two endpoints) and
// strings, as the server would put them in a blob.
struct Descriptors {
    uint8_t dev[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x01, 0x0d, 0x00, 0x01, 1, 2, 3, 1};
    bytes config = {9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                    9, 4, 0, 0, 2, 8, 6, 0x50, 4,
                    7, 5, 0x81, 2, 0, 2, 0,
                    7, 5, 0x02, 2, 0, 2, 0};
    bytes manufacturer = {8, 3, 'T', 0, 'e', 0, 's', 0};
    bytes product = {6, 3, 'D', 0, 'k', 0};
    bytes serial = {6, 3, 'S', 0, '1', 0};
};

bytes make_blob(const Descriptors &d, uint32_t speed, size_t n_strings = 3)
{
    bytes blob;
    net_blob_put_device_descriptor(blob, d.dev);
    std::vector<std::span<const uint8_t>> configs{d.config};
    net_blob_put_configs(blob, configs);
    std::vector<net_blob_string> strings;
    const bytes *texts[] = {&d.manufacturer, &d.product, &d.serial};
    for (size_t i = 0; i < n_strings; i++)
        strings.push_back({uint8_t(i + 1), 0x0409, texts[i % 3]->data()});
    net_blob_put_strings(blob, strings);
    net_blob_put_speed(blob, speed);
    return blob;
}

bytes make_reply(uint32_t id, uint32_t status, const bytes &blob = {})
{
    bytes pkt(NET_CONNECT_REPLY_SIZE);
    net_connect_reply_encode(id, status, blob.size(), pkt.data());
    pkt.insert(pkt.end(), blob.begin(), blob.end());
    return pkt;
}

// A fresh settings database in a scratch folder of its own (named after
// `name`), the one the daemon's code uses while the object lives; the one
// used before it afterwards. Every test has one (the fixture's), so that
// nothing a test stores reaches the machine's own settings.
class ScratchDb {
public:
    ScratchDb(const std::string &name, log_ctx *log)
        : dir_(testbed::scratch_dir() + "/" + name + "-" + std::to_string(getpid()) + "-" +
               std::to_string(serial_++)),
          before_(db_path())
    {
        ok_ = mkdir(dir_.c_str(), 0700) == 0;
        if (!ok_)
            return;
        db_set_path((dir_ + "/mqtessar.db").c_str());
        db_init(log);
    }
    ~ScratchDb()
    {
        if (!ok_)
            return;
        db_init(nullptr);
        db_set_path(before_.c_str());
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ScratchDb(const ScratchDb &) = delete;
    ScratchDb &operator=(const ScratchDb &) = delete;

    bool ok() const { return ok_; }
    const std::string &dir() const { return dir_; }

private:
    static inline unsigned serial_ = 0;
    std::string dir_;
    std::string before_;
    bool ok_ = false;
};

class ClientDev : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("VHCEMU_CONTROL"), nullptr) << "run under vhcemu";
        client_vhc::init_ctx(&ctx_, &log_, "%v: %m%n");
        db_ = std::make_unique<ScratchDb>("clientdev", &ctx_.logger);
        ASSERT_TRUE(db_->ok());
        ctx_.servers = static_cast<mvsrv_server **>(calloc(64, sizeof(mvsrv_server *)));
        ctx_.servers_cap = 64;
        ASSERT_GE(hcd_init(&ctx_), 0) << log_;
    }
    void TearDown() override
    {
        for (uint32_t i = 0; i < ctx_.servers_cap; i++) {
            mvsrv_server *s = ctx_.servers[i];
            if (!s)
                continue;
            mvsrv_device_freeall(s);
            free(s->devices);
            if (s->conn)
                bufferevent_free(s->conn);
            free(s);
        }
        free(ctx_.servers);
        if (conf_)
            conf_free(conf_);
        hcd_close(&ctx_);
        event_base_free(ctx_.base);
        db_.reset();
        log_deinit(&ctx_.logger);
        control().command("wait-closed 5000");
    }

    mvsrv_server *server(uint32_t id, uint32_t options = 0x3FE & OPT_GRANTABLE, const char *version = "6.2.0.12")
    {
        auto *s = static_cast<mvsrv_server *>(calloc(1, sizeof(mvsrv_server)));
        s->id = id;
        s->ctx = &ctx_;
        snprintf(s->host, sizeof s->host, "10.213.0.%u", id);
        s->port = 33000;
        s->state = MVSRV_SERVER_CONNECTED;
        s->step = MVSRV_STEP_DATA;
        s->options = options;
        snprintf(s->version, sizeof s->version, "%s", version);
        s->iso_cache_time = 250;
        s->conn = bufferevent_socket_new(ctx_.base, -1, 0);
        ctx_.servers[id] = s;
        return s;
    }

    // Bytes the client wrote to the server, taken out of the output buffer
    // (whose front the unconnected bufferevent keeps frozen).
    static bytes sent(mvsrv_server *s)
    {
        evbuffer *out = bufferevent_get_output(s->conn);
        bytes b(evbuffer_get_length(out));
        evbuffer_unfreeze(out, 1);
        EXPECT_EQ(evbuffer_remove(out, b.data(), b.size()), int(b.size()));
        evbuffer_freeze(out, 1);
        return b;
    }

    // Feeds one device report as the dispatcher does.
    int report(mvsrv_server *s, const net_device_info &d)
    {
        const bytes pkt = net_device_info_encode(d);
        mvsrv_dev_info info;
        if (mvsrv_dev_pkt2info(pkt.data() + 8, pkt.size() - 8, &info) != 0)
            return -1;
        return recv_device_info(s, &info);
    }

    mvsrv_conf_device *add_rule(mvsrv_server *s, uint32_t type)
    {
        if (!conf_)
            conf_ = conf_alloc();
        if (!s->conf) {
            auto *cs = static_cast<mvsrv_conf_server *>(calloc(1, sizeof(mvsrv_conf_server)));
            cs->next = conf_->servers;
            conf_->servers = cs;
            s->conf = cs;
        }
        auto *r = new mvsrv_conf_device;
        r->type = type;
        r->vid = r->pid = r->rev = CONF_ID_ANY;
        mvsrv_conf_device **tail = &s->conf->devices;
        while (*tail)
            tail = &(*tail)->next;
        *tail = r;
        return r;
    }

    // A rule that names the stick of make_info with this serial exactly,
    // holding a password.
    mvsrv_conf_device *stick_rule(mvsrv_server *s, uint32_t type, const char *serial, const char *password = "")
    {
        mvsrv_conf_device *r = add_rule(s, type);
        r->vid = 0x1209;
        r->pid = 0x0d01;
        r->rev = 0x0100;
        r->serial = serial;
        r->password = password;
        return r;
    }

    std::vector<std::string> ports()
    {
        std::vector<std::string> r;
        control().command("ports", &r);
        return r;
    }

    bool logged(const std::string &text) const { return log_.find(text) != std::string::npos; }

    // The rules of server_id in the database, a line each:
    // serial|password|owner.
    static std::string stored_rules(uint32_t server_id)
    {
        mvsrv_conf_device *list = nullptr;
        EXPECT_EQ(db_read_rules(server_id, &list), 0);
        std::string r;
        for (const mvsrv_conf_device *d = list; d; d = d->next)
            r += std::string(d->serial) + "|" + d->password + "|" + std::to_string(d->owner) + "\n";
        db_free_rules(list);
        return r;
    }

    // A connect command of `user` (owner: the rules' owner for it) from the
    // front end `session`, request `tag`. The status; *refused as the
    // daemon gives it.
    static uint32_t connect_for(mvsrv_device *d, uint32_t owner, const char *offered, uint32_t user = 0,
                                uint64_t session = 0, uint32_t tag = 0, uint32_t *refused = nullptr)
    {
        uint32_t r = 0;
        const mvsrv_device_asker asker{owner, user, {session, tag}};
        const uint32_t st = mvsrv_device_connect_for(d, asker, offered, &r);
        if (refused)
            *refused = r;
        return st;
    }

    mvsrv_ctx ctx_;
    std::string log_;
    mvsrv_conf *conf_ = nullptr;
    std::unique_ptr<ScratchDb> db_;
};

// ---- device reports ------------------------------------------------------------------

TEST_F(ClientDev, DeviceReportDecodes)
{
    net_device_info d = make_info(0x12, "SER-9");
    d.holder = 0x0A0B0C0D;
    d.flags = NET_DEVICE_FLAG_PASSWORD | NET_DEVICE_FLAG_TAKEAWAY;
    const bytes pkt = net_device_info_encode(d);
    mvsrv_dev_info info;
    ASSERT_EQ(mvsrv_dev_pkt2info(pkt.data() + 8, pkt.size() - 8, &info), 0);
    EXPECT_EQ(info.available, 1u);
    EXPECT_EQ(info.id, 0x12u);
    EXPECT_EQ(info.vid, 0x1209);
    EXPECT_EQ(info.pid, 0x0d01);
    EXPECT_EQ(info.rev, 0x0100);
    EXPECT_EQ(0, memcmp(info.location, d.location, 8));
    EXPECT_EQ(info.holder, 0x0A0B0C0Du);
    EXPECT_EQ(info.flags, 3u);
    EXPECT_EQ(info.extra_u32, 0xFFFFFFFFu);
    EXPECT_EQ(info.extra_u8, 255);
    EXPECT_EQ(0, memcmp(info.nonce, d.nonce, 20));
    ASSERT_EQ(info.n_classes, 2);
    EXPECT_EQ(bytes(info.classes, info.classes + 6), (bytes{0, 0, 0, 8, 6, 0x50}));
    EXPECT_STREQ(info.serial, "SER-9");
    EXPECT_STREQ(info.name, "Emulated Disk");
    mvsrv_dev_info_deinit(&info);
    EXPECT_EQ(info.serial, nullptr);

    // Bodies the decoder must refuse, with nothing left allocated.
    bytes good(pkt.begin() + 8, pkt.end());
    struct Case {
        const char *what;
        bytes body;
    };
    bytes many_classes = good;
    many_classes[36] = 200;
    bytes one_nul(good.begin(), good.end() - 1);
    one_nul.back() = 'x'; // the name loses its NUL
    bytes no_strings(good.begin(), good.begin() + 57 + 6);
    const Case cases[] = {
        {"shorter than the fixed part", bytes(good.begin(), good.begin() + 56)},
        {"class count past the end", many_classes},
        {"name without its NUL", one_nul},
        {"no strings at all", no_strings},
        {"empty", {}},
    };
    for (const Case &c : cases) {
        mvsrv_dev_info bad;
        memset(&bad, 0x5a, sizeof bad);
        EXPECT_EQ(mvsrv_dev_pkt2info(c.body.data(), c.body.size(), &bad), 1) << c.what;
        EXPECT_EQ(bad.classes, nullptr) << c.what;
        EXPECT_EQ(bad.serial, nullptr) << c.what;
    }
}

TEST_F(ClientDev, ReportsFindTheirRecordAgain)
{
    mvsrv_server *s = server(1);
    // Location match first in the table, serial match later: the serial wins.
    net_device_info a = make_info(0x10, "A", 1, 2);
    net_device_info b = make_info(0x11, "B", 1, 3);
    ASSERT_EQ(report(s, a), 0);
    ASSERT_EQ(report(s, b), 0);
    EXPECT_EQ(s->devices_count, 2u);
    EXPECT_TRUE(logged("+dev 0x0010 Emulated Disk (srl: A) on 10.213.0.1:33000")) << log_;
    EXPECT_TRUE(logged("ui notify 8: server 1 device 16")) << log_;

    net_device_info moved = make_info(0x20, "B", 1, 2); // at A's place, with B's serial
    ASSERT_EQ(report(s, moved), 0);
    EXPECT_EQ(s->devices_count, 2u);
    mvsrv_device *d = mvsrv_device_get(s, 0x20);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->prev_id, 0x11u);
    EXPECT_EQ(mvsrv_device_get(s, 0x11), nullptr);
    EXPECT_NE(mvsrv_device_get(s, 0x10), nullptr);
    EXPECT_TRUE(logged("ui notify 9: server 1 device 32")) << log_;

    // Same id: the record is updated in place.
    net_device_info again = make_info(0x20, "B2", 2, 7);
    ASSERT_EQ(report(s, again), 0);
    EXPECT_STREQ(mvsrv_device_get(s, 0x20)->info.serial, "B2");
    EXPECT_EQ(s->devices_count, 2u);

    // Without a serial, the location decides.
    net_device_info noserial = make_info(0x30, "", 1, 2);
    ASSERT_EQ(report(s, noserial), 0);
    EXPECT_EQ(mvsrv_device_get(s, 0x30)->prev_id, 0x10u);

    // Another product at the same place is a new record.
    net_device_info other = make_info(0x31, "", 1, 2);
    other.rev = 0x0200;
    ASSERT_EQ(report(s, other), 0);
    EXPECT_EQ(s->devices_count, 3u);
}

// A device on a port keeps its record: another device of the same product
// and serial gets a record of its own, and the attached one keeps its id.
TEST_F(ClientDev, AnAttachedRecordIsFoundOnlyByItsId)
{
    mvsrv_server *s = server(1);
    s->flags |= MVSRV_SERVER_F_AUTO;
    ASSERT_EQ(report(s, make_info(0x05, "TWIN")), 0);
    Descriptors desc;
    const bytes reply = make_reply(0x05, CONNECT_OK, make_blob(desc, HCD_SPEED_HIGH));
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    mvsrv_device *d = mvsrv_device_get(s, 0x05);
    ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
    ASSERT_EQ(d->port, 1u);

    ASSERT_EQ(report(s, make_info(0x07, "TWIN")), 0);
    EXPECT_EQ(s->devices_count, 2u);
    EXPECT_EQ(mvsrv_device_get(s, 0x05), d);
    EXPECT_EQ(d->info.id, 0x05u);
    EXPECT_EQ(d->port, 1u);
    mvsrv_device *twin = mvsrv_device_get(s, 0x07);
    ASSERT_NE(twin, nullptr);
    EXPECT_NE(twin, d);
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 1), d);
}

// The end of a connection takes every device of it off its port, a
// suspended one too, so that nothing of the kernel's reaches the next
// connection; after the reconnect the suspended device is asked for again.
TEST_F(ClientDev, ConnectionEndTakesEveryDeviceOffItsPort)
{
    mvsrv_server *s = server(1);
    for (int &fd : s->pipes)
        fd = -1;
    s->flags |= MVSRV_SERVER_F_AUTO;
    Descriptors desc;
    for (uint32_t id : {0x05u, 0x06u}) {
        ASSERT_EQ(report(s, make_info(id, "S" + std::to_string(id))), 0);
        const bytes reply = make_reply(id, CONNECT_OK, make_blob(desc, HCD_SPEED_HIGH));
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    }
    mvsrv_device *a = mvsrv_device_get(s, 0x05), *b = mvsrv_device_get(s, 0x06);
    ASSERT_EQ(ports().size(), 2u);
    mvsrv_device_suspend(b);
    EXPECT_EQ(b->state, MVSRV_DEVICE_WAITING);
    EXPECT_EQ(b->suspended, 1u);
    EXPECT_NE(b->port, 0u);

    s->state = MVSRV_SERVER_ERROR;
    mvsrv_server_reset(s, 0);
    EXPECT_TRUE(ports().empty());
    for (mvsrv_device *d : {a, b}) {
        EXPECT_EQ(d->port, 0u);
        EXPECT_EQ(d->state, MVSRV_DEVICE_WAITING);
        EXPECT_EQ(d->suspended, 0u);
    }
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 1), nullptr);
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 2), nullptr);

    // Connected again: the server reports the device under a new id, and
    // the waiting record asks for it.
    s->conn = bufferevent_socket_new(ctx_.base, -1, 0);
    s->state = MVSRV_SERVER_CONNECTED;
    ASSERT_EQ(report(s, make_info(0x16, "S6")), 0);
    EXPECT_EQ(mvsrv_device_get(s, 0x16), b);
    EXPECT_EQ(b->state, MVSRV_DEVICE_CONNECTING);
}

// A thousand devices the server offers fill the table: the next one gets
// no record.
TEST_F(ClientDev, TableStopsAtAThousand)
{
    mvsrv_server *s = server(1);
    for (uint32_t i = 0; i < MVSRV_DEVICE_MAX; i++) {
        mvsrv_dev_info info{};
        info.available = 1;
        info.id = i;
        info.vid = uint16_t(i);
        uint32_t slot = 0;
        ASSERT_EQ(mvsrv_device_alloc(s, &info, 0, &slot), 0) << i;
        EXPECT_EQ(slot, i);
    }
    EXPECT_EQ(s->devices_cap, MVSRV_DEVICE_MAX);
    net_device_info extra = make_info(5000);
    extra.vid = 0xABCD;
    ASSERT_EQ(report(s, extra), 0);
    EXPECT_TRUE(logged(" cannot add device 0x1388 on 10.213.0.1:33000")) << log_;
    EXPECT_EQ(s->devices_cap, MVSRV_DEVICE_MAX);
    EXPECT_EQ(s->devices_count, MVSRV_DEVICE_MAX);
    // A freed slot is used again.
    mvsrv_device_free(s, 17);
    ASSERT_EQ(report(s, extra), 0);
    EXPECT_NE(mvsrv_device_get(s, 5000), nullptr);
    mvsrv_device_freeall(s);
    EXPECT_EQ(s->devices_count, 0u);
    EXPECT_EQ(s->list_complete, 0u);
}

TEST_F(ClientDev, Status)
{
    struct Case {
        uint32_t state, available, holder, status;
    };
    const Case cases[] = {
        {MVSRV_DEVICE_CONNECTED, 1, 5, MQUI_DEVSTATUS_CONNECTED},
        {MVSRV_DEVICE_WAITING, 1, 5, MQUI_DEVSTATUS_WAIT_RELEASE},
        {MVSRV_DEVICE_WAITING, 0, 5, MQUI_DEVSTATUS_WAITING},
        {MVSRV_DEVICE_WAITING, 1, NET_HOLDER_NONE, MQUI_DEVSTATUS_WAITING},
        {MVSRV_DEVICE_CONNECTING, 1, 5, MQUI_DEVSTATUS_WAITING},
        {MVSRV_DEVICE_IDLE, 1, 5, MQUI_DEVSTATUS_OCCUPIED},
        {MVSRV_DEVICE_ERROR, 1, 5, MQUI_DEVSTATUS_OCCUPIED},
        {MVSRV_DEVICE_IDLE, 1, NET_HOLDER_NONE, MQUI_DEVSTATUS_AVAILABLE},
    };
    for (const Case &c : cases) {
        mvsrv_device d{};
        d.state = c.state;
        d.info.available = c.available;
        d.info.holder = c.holder;
        EXPECT_EQ(mvsrv_device_get_status(&d), c.status) << c.state << " " << c.available << " " << c.holder;
    }
}

// ---- auto-connect rules ---------------------------------------------------------------

TEST_F(ClientDev, RuleScoresAndMatches)
{
    auto rule = [](uint32_t type) {
        mvsrv_conf_device r{};
        r.type = type;
        r.vid = r.pid = r.rev = CONF_ID_ANY;
        return r;
    };
    struct Score {
        const char *what;
        mvsrv_conf_device r;
        uint32_t score;
    };
    std::vector<Score> scores;
    scores.push_back({"auto, nothing set", rule(CONF_DEVICE_AUTO), 1});
    scores.push_back({"manual, nothing set", rule(CONF_DEVICE_MANUAL), 0});
    {
        auto r = rule(CONF_DEVICE_AUTO);
        r.vid = 1;
        scores.push_back({"auto vid", r, 65});
        r.type = CONF_DEVICE_MANUAL;
        r.pid = 2;
        scores.push_back({"manual vid pid", r, 96});
        r.rev = 3;
        scores.push_back({"manual vid pid rev", r, 112});
    }
    {
        auto r = rule(CONF_DEVICE_UNSET);
        r.pid = 2;
        r.rev = 3; // without a vid neither counts
        scores.push_back({"pid and rev alone", r, 1});
    }
    {
        auto r = rule(CONF_DEVICE_AUTO);
        r.serial = "x";
        r.location[0] = 1;
        r.set_classes(1);
        r.cls[0] = {8, 6, 0x50};
        scores.push_back({"serial, location, full class", r, 256 + 128 + 8 + 4 + 2 + 1});
        r.cls[0] = {8, 0, 0x50};
        scores.push_back({"class without subclass", r, 256 + 128 + 8 + 1});
        r.cls[0] = {0, 6, 0x50};
        scores.push_back({"no class byte", r, 256 + 128 + 1});
    }
    for (const Score &c : scores)
        EXPECT_EQ(mvsrv_device_rule_score(&c.r), c.score) << c.what;

    // Which rules apply to a mass-storage stick (first entry 0/0/0, then 8/6/0x50).
    net_device_info nd = make_info(1, "SN");
    const bytes pkt = net_device_info_encode(nd);
    mvsrv_dev_info info;
    ASSERT_EQ(mvsrv_dev_pkt2info(pkt.data() + 8, pkt.size() - 8, &info), 0);
    struct Applies {
        const char *what;
        mvsrv_conf_device r;
        bool applies, exact;
    };
    std::vector<Applies> cases;
    cases.push_back({"any", rule(CONF_DEVICE_AUTO), true, false});
    {
        auto r = rule(CONF_DEVICE_AUTO);
        r.vid = 0x1209;
        r.pid = 0x0d01;
        r.rev = 0x0100;
        cases.push_back({"ids without serial or location", r, true, false});
        r.serial = "SN";
        cases.push_back({"ids and serial", r, true, true});
        r.serial = "SX";
        cases.push_back({"other serial", r, false, false});
    }
    {
        auto r = rule(CONF_DEVICE_AUTO);
        memcpy(r.location, info.location, 8);
        cases.push_back({"location, ids any", r, true, false});
        r.location[1] = 9;
        cases.push_back({"other location", r, false, false});
    }
    {
        auto r = rule(CONF_DEVICE_AUTO);
        r.vid = 0x1208;
        cases.push_back({"other vid", r, false, false});
    }
    {
        auto r = rule(CONF_DEVICE_AUTO);
        r.set_classes(1);
        r.cls[0] = {8, 0, 0};
        cases.push_back({"class 8 against the device-level entry", r, false, false});
        r.cls[0] = {0, 0, 0};
        cases.push_back({"class entry all zero", r, true, false});
    }
    for (const Applies &c : cases) {
        EXPECT_EQ(mvsrv_device_rule_applies(&c.r, &info), c.applies) << c.what;
        EXPECT_EQ(mvsrv_device_rule_exact(&c.r, &info), c.exact) << c.what;
    }
    mvsrv_dev_info_deinit(&info);
}

TEST_F(ClientDev, BestRuleDecidesTheAutoConnect)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint32_t, uint16_t>> rules; // {type, vid (CONF_ID_ANY: any)}, pid set with vid for manual
        bool server_auto;
        bool connects;
    };
    const Case cases[] = {
        {"no rule, manual server", {}, false, false},
        {"no rule, auto server", {}, true, true},
        {"auto rule catching all", {{CONF_DEVICE_AUTO, CONF_ID_ANY}}, false, true},
        {"manual rule setting nothing is never chosen", {{CONF_DEVICE_MANUAL, CONF_ID_ANY}}, true, true},
        {"auto vid 65 loses to manual vid+pid 96", {{CONF_DEVICE_AUTO, 0x1209}, {CONF_DEVICE_MANUAL, 0x1209}}, true,
         false},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        mvsrv_server *s = server(sid++);
        if (c.server_auto)
            s->flags |= MVSRV_SERVER_F_AUTO;
        for (auto [type, vid] : c.rules) {
            mvsrv_conf_device *r = add_rule(s, type);
            r->vid = vid;
            if (type == CONF_DEVICE_MANUAL && vid != CONF_ID_ANY)
                r->pid = 0x0d01;
            r->password = "pw";
            r->port = 9;
        }
        ASSERT_EQ(report(s, make_info(0x42)), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x42);
        ASSERT_NE(d, nullptr) << c.what;
        EXPECT_EQ(d->state, c.connects ? MVSRV_DEVICE_CONNECTING : MVSRV_DEVICE_IDLE) << c.what;
        const bytes out = sent(s);
        EXPECT_EQ(out.size(), c.connects ? 28u + 32u : 0u) << c.what;
        if (!c.rules.empty() && (c.rules.back().first != CONF_DEVICE_MANUAL || c.rules.back().second != CONF_ID_ANY)) {
            EXPECT_STREQ(d->password, "pw") << c.what;
            EXPECT_EQ(d->requested_port, 9u) << c.what;
        }
    }
}

// An ordinary user's rule is chosen only when no administrator's rule
// applies, whatever the scores; among users' rules the score decides. At
// start a user's remembered rule makes no waiting record for a device an
// administrator's rule decides.
TEST_F(ClientDev, AUsersRuleNeverOutranksTheAdministrators)
{
    struct Rule {
        uint32_t owner, type;
        bool vid, ids, serial, location;
    };
    struct Case {
        const char *what;
        std::vector<Rule> rules;
        int chosen; // index into rules, -1: none
        bool connects;
    };
    const Case cases[] = {
        {"root's manual ids (96) over a user's auto serial (353)",
         {{0, CONF_DEVICE_MANUAL, true, true, false, false}, {1000, CONF_DEVICE_AUTO, true, true, true, false}}, 0,
         false},
        {"root's auto vid over a user's manual serial",
         {{1000, CONF_DEVICE_MANUAL, true, true, true, false}, {0, CONF_DEVICE_AUTO, true, false, false, false}}, 1,
         true},
        {"between users the score decides",
         {{1000, CONF_DEVICE_AUTO, false, false, false, true}, {2000, CONF_DEVICE_MANUAL, true, true, true, false}},
         1, false},
        {"a user's port rule alone", {{1000, CONF_DEVICE_AUTO, false, false, false, true}}, 0, true},
        {"root's manual rule that sets nothing is never chosen",
         {{0, CONF_DEVICE_MANUAL, false, false, false, false}, {1000, CONF_DEVICE_AUTO, true, true, true, false}}, 1,
         true},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid++);
        const net_device_info nd = make_info(0x42, "S1", 1, 4);
        std::vector<mvsrv_conf_device *> made;
        for (const Rule &r : c.rules) {
            mvsrv_conf_device *rule = add_rule(s, r.type);
            rule->owner = r.owner;
            rule->flags = r.owner ? CONF_DEVICE_F_REMEMBERED : 0;
            if (r.vid)
                rule->vid = 0x1209;
            if (r.ids) {
                rule->pid = 0x0d01;
                rule->rev = 0x0100;
            }
            if (r.serial)
                rule->serial = "S1";
            if (r.location)
                memcpy(rule->location, nd.location, 8);
            made.push_back(rule);
        }
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x42);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(mvsrv_device_find_config(d), c.chosen < 0 ? nullptr : made[size_t(c.chosen)]);
        EXPECT_EQ(d->state, c.connects ? MVSRV_DEVICE_CONNECTING : MVSRV_DEVICE_IDLE);
        sent(s);
    }

    mvsrv_server *s = server(sid++);
    mvsrv_conf_device *admin = add_rule(s, CONF_DEVICE_MANUAL);
    admin->vid = 0x1209;
    admin->pid = 0x0d01;
    for (const char *serial : {"S1", "S2"}) {
        mvsrv_conf_device *mine = stick_rule(s, CONF_DEVICE_AUTO, serial);
        mine->owner = 1000;
        mine->flags = CONF_DEVICE_F_REMEMBERED;
        mine->pid = serial[1] == '1' ? 0x0d01 : 0x0d02;
    }
    mvsrv_device_add_remembered(s);
    ASSERT_EQ(s->devices_count, 1u) << "only the device no administrator's rule decides waits";
    EXPECT_NE(mvsrv_device_get(s, ~2u), nullptr);
}

TEST_F(ClientDev, RememberedRulesWait)
{
    mvsrv_server *s = server(1);
    mvsrv_conf_device *text = add_rule(s, CONF_DEVICE_AUTO);
    text->flags = CONF_DEVICE_F_REMEMBERED | CONF_DEVICE_F_TEXT;
    mvsrv_conf_device *any = add_rule(s, CONF_DEVICE_AUTO);
    any->flags = CONF_DEVICE_F_REMEMBERED;
    any->location[0] = 1;
    any->location[1] = 4; // vid any: never taken by a report
    mvsrv_conf_device *r = add_rule(s, CONF_DEVICE_AUTO);
    r->flags = CONF_DEVICE_F_REMEMBERED;
    r->vid = 0x1209;
    r->pid = 0x0d01;
    r->rev = 0x0100;
    r->serial = "S1";
    r->password = "secret";
    r->s_path = "/bin/true";
    r->port = 5;
    mvsrv_device_add_remembered(s);
    ASSERT_EQ(s->devices_count, 2u);
    mvsrv_device *w = mvsrv_device_get(s, ~2u);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->state, MVSRV_DEVICE_WAITING);
    EXPECT_EQ(w->info.available, 0u);
    EXPECT_EQ(w->info.holder, NET_HOLDER_NONE);
    EXPECT_EQ(w->requested_port, 5u);
    EXPECT_STREQ(w->password, "secret");
    EXPECT_STREQ(w->script_path, "/bin/true");
    EXPECT_EQ(mvsrv_device_get_status(w), MQUI_DEVSTATUS_WAITING);
    ASSERT_NE(mvsrv_device_get(s, ~1u), nullptr);

    // The device comes with a new id and the rule's serial: the waiting
    // record takes it (notification 9 with the old id) and connects.
    net_device_info d = make_info(0x33, "S1", 1, 4);
    ASSERT_EQ(report(s, d), 0);
    EXPECT_EQ(s->devices_count, 2u);
    w = mvsrv_device_get(s, 0x33);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->prev_id, ~2u);
    EXPECT_EQ(w->state, MVSRV_DEVICE_CONNECTING);
    EXPECT_TRUE(logged("ui notify 9: server 1 device 51")) << log_;
    EXPECT_NE(mvsrv_device_get(s, ~1u), nullptr); // the vid-any record stays
    EXPECT_EQ(sent(s).size(), 28u + 32u);

    // Held by another client: the report renumbers the record but it waits.
    mvsrv_device_free(s, 0x33);
    mvsrv_device_add_remembered(s);
    net_device_info held = make_info(0x34, "S1", 1, 4);
    held.holder = 0x0A000001;
    ASSERT_EQ(report(s, held), 0);
    EXPECT_EQ(mvsrv_device_get(s, 0x34)->state, MVSRV_DEVICE_WAITING);
    EXPECT_TRUE(sent(s).empty());
}

// The port rule of `owner` for bus `bus`, port n (1-based, up to 250 a
// second-level port), remembered by a connect command.
mvsrv_conf_device *port_rule(mvsrv_conf_device *r, uint32_t owner, uint8_t bus, uint32_t n)
{
    r->flags = CONF_DEVICE_F_REMEMBERED;
    r->owner = owner;
    r->location[0] = bus;
    r->location[1] = uint8_t(1 + n / 250);
    r->location[2] = uint8_t(1 + n % 250);
    return r;
}

// The waiting records of the server made from rules, per owner.
std::map<uint32_t, size_t> waiting_per_owner(const mvsrv_server *s)
{
    std::map<uint32_t, size_t> n;
    for (uint32_t i = 0; i < s->devices_cap; i++)
        if (const mvsrv_device *d = s->devices[i]; d && d->from_rule)
            n[d->rule_owner]++;
    return n;
}

// At start the administrator's remembered rules make their waiting records
// first; the users' share half the table, in turns (one rule of each user a
// round, by uid), but for those an administrator's rule decides (a file's
// rule too); what gets no record is said in one line.
TEST_F(ClientDev, UsersRememberedRulesShareHalfTheTableInTurns)
{
    mvsrv_server *s = server(1);
    for (uint32_t i = 0; i < 3; i++)
        port_rule(add_rule(s, CONF_DEVICE_UNSET), CONF_OWNER_ADMIN, 3, i);
    mvsrv_conf_device *file = add_rule(s, CONF_DEVICE_AUTO);
    file->flags = CONF_DEVICE_F_TEXT;
    file->vid = 0x1209;
    file->pid = 0x0d01;
    // 40 users with 16 rules each, interleaved as the database may hold
    // them, and one more whose devices the file's rule decides.
    for (uint32_t k = 0; k < 16; k++)
        for (uint32_t u = 0; u < 40; u++)
            port_rule(add_rule(s, CONF_DEVICE_UNSET), 5000 - u, 2, u * 16 + k);
    for (const char *serial : {"C1", "C2"}) {
        mvsrv_conf_device *covered = stick_rule(s, CONF_DEVICE_UNSET, serial);
        covered->flags = CONF_DEVICE_F_REMEMBERED;
        covered->owner = 7000;
    }
    mvsrv_device_add_remembered(s);
    const std::map<uint32_t, size_t> per = waiting_per_owner(s);
    EXPECT_EQ(s->devices_count, 3u + MVSRV_DEVICE_USERS_WAITING_MAX);
    EXPECT_EQ(per.at(CONF_OWNER_ADMIN), 3u);
    EXPECT_EQ(per.count(7000), 0u) << "an administrator's rule decides its devices";
    // 500 of 640 in turns: the 20 lowest uids 13, the others 12.
    for (uint32_t u = 0; u < 40; u++)
        EXPECT_EQ(per.at(5000 - u), u >= 20 ? 13u : 12u) << "uid " << 5000 - u;
    EXPECT_EQ(test_hosts::count_of(log_, "make no waiting record"), 1u) << log_;
    EXPECT_TRUE(logged("10.213.0.1:33000: 140 remembered rules make no waiting record (the administrator's 0, "
                       "ordinary users' 140)"))
        << log_;
    EXPECT_FALSE(logged("unable to add device")) << log_;

    // The administrator's rules take the whole table when they are that
    // many; the users' get nothing then. One line again.
    mvsrv_server *t = server(2);
    for (uint32_t i = 0; i < MVSRV_DEVICE_MAX + 5; i++)
        port_rule(add_rule(t, CONF_DEVICE_UNSET), CONF_OWNER_ADMIN, 3, i);
    for (uint32_t k = 0; k < 4; k++)
        port_rule(add_rule(t, CONF_DEVICE_UNSET), 1000, 2, k);
    log_.clear();
    mvsrv_device_add_remembered(t);
    EXPECT_EQ(t->devices_count, MVSRV_DEVICE_MAX);
    EXPECT_EQ(waiting_per_owner(t).count(1000), 0u);
    EXPECT_EQ(test_hosts::count_of(log_, "make no waiting record"), 1u) << log_;
    EXPECT_TRUE(logged("9 remembered rules make no waiting record (the administrator's 5, ordinary users' 4)"))
        << log_;
}

// A table full of waiting records makes room for every device the server
// offers: an ordinary user's record goes first, of the user with the most,
// then the administrator's, then the record of a device gone. Front ends
// are told (notification 6); a reported device is never refused while a
// record waits for one that is not there.
TEST_F(ClientDev, AReportedDeviceAlwaysGetsARecord)
{
    mvsrv_server *s = server(1);
    for (uint32_t i = 0; i < 975; i++)
        port_rule(add_rule(s, CONF_DEVICE_UNSET), CONF_OWNER_ADMIN, 3, i);
    for (uint32_t k = 0; k < 16; k++)
        port_rule(add_rule(s, CONF_DEVICE_UNSET), 1000, 2, k);
    for (uint32_t k = 0; k < 8; k++)
        port_rule(add_rule(s, CONF_DEVICE_UNSET), 2000, 2, 100 + k);
    mvsrv_device_add_remembered(s);
    ASSERT_EQ(s->devices_count, 999u);
    // One more record: a device that went while it was wanted.
    ASSERT_EQ(report(s, make_info(0x500, "GONE", 4, 1)), 0);
    mvsrv_device *gone = mvsrv_device_get(s, 0x500);
    ASSERT_NE(gone, nullptr);
    gone->state = MVSRV_DEVICE_WAITING;
    net_device_info withdrawn = make_info(0x500, "GONE", 4, 1);
    withdrawn.shared = 0;
    ASSERT_EQ(report(s, withdrawn), 0);
    ASSERT_EQ(s->devices_count, MVSRV_DEVICE_MAX);

    struct Step {
        uint32_t reports;                 // devices reported so far
        size_t user_a, user_b, admin;     // waiting records left
        bool gone_left;
    };
    const Step steps[] = {
        {8, 8, 8, 975, true},     // uid 1000's first, down to uid 2000's count
        {24, 0, 0, 975, true},    // then both in turn
        {30, 0, 0, 969, true},    // then the administrator's
        {1000, 0, 0, 0, false},   // then the device gone's: every slot holds a device there
    };
    uint32_t reported = 0;
    for (const Step &st : steps) {
        for (; reported < st.reports; reported++) {
            const uint8_t bus = uint8_t(10 + reported / 200), port = uint8_t(1 + reported % 200);
            ASSERT_EQ(report(s, make_info(0x1000 + reported, "R" + std::to_string(reported), bus, port)), 0);
            ASSERT_NE(mvsrv_device_get(s, 0x1000 + reported), nullptr) << reported;
        }
        SCOPED_TRACE(st.reports);
        const std::map<uint32_t, size_t> per = waiting_per_owner(s);
        EXPECT_EQ(per.count(1000) ? per.at(1000) : 0, st.user_a);
        EXPECT_EQ(per.count(2000) ? per.at(2000) : 0, st.user_b);
        EXPECT_EQ(per.count(CONF_OWNER_ADMIN) ? per.at(CONF_OWNER_ADMIN) : 0, st.admin);
        EXPECT_EQ(mvsrv_device_get(s, 0x500) != nullptr, st.gone_left);
        EXPECT_EQ(s->devices_count, MVSRV_DEVICE_MAX);
    }
    EXPECT_TRUE(logged("device table of 10.213.0.1:33000 full: record 0x0500 makes room for device 0x13E7")) << log_;
    EXPECT_TRUE(logged("ui notify 6: server 1 device 1280")) << log_;
    EXPECT_FALSE(logged("cannot add device")) << log_;
    // Now every record's device is there: the next one is refused.
    ASSERT_EQ(report(s, make_info(0x9000, "LAST", 6, 1)), 0);
    EXPECT_TRUE(logged(" cannot add device 0x9000 on 10.213.0.1:33000")) << log_;
}

// ---- connect requests ------------------------------------------------------------------

TEST_F(ClientDev, ConnectRequestBytes)
{
    struct Case {
        const char *version;
        uint32_t options;
        uint32_t flags;
        bool features, answer, parse_error;
    };
    const uint32_t all = 0x3FE & OPT_GRANTABLE;
    const Case cases[] = {
        {"6.0.3", all, 0, false, false, false},
        {"6.1.0", all, 0, true, false, false},
        {"6.2.0.12", all, 0, true, false, false},
        {"7.0", all, 0, true, false, false},
        {"6.2.0.12", all & ~OPT_CONFIG_DESCRIPTORS, 0, false, false, false},
        {"beta", all, 0, false, false, true},
        {"6.2.0.12", all, NET_DEVICE_FLAG_PASSWORD, true, true, false},
        {"6.2.0.12", all & ~OPT_DEVICE_PASSWORD, NET_DEVICE_FLAG_PASSWORD, true, false, false},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        log_.clear();
        mvsrv_server *s = server(sid++, c.options, c.version);
        net_device_info nd = make_info(0x77);
        nd.flags = c.flags;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x77);
        strcpy(d->password, "pw");
        d->reset_allowed = d->iso_caching_accepted = 1;
        EXPECT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK) << c.version;
        EXPECT_EQ(d->reset_allowed, 0u);
        EXPECT_EQ(d->iso_caching_accepted, 0u);
        EXPECT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK) << "asked already: nothing more is sent";
        const bytes out = sent(s);
        size_t at = 0;
        if (c.features) {
            // The ISO cache asked for with the server's pre-buffering time.
            ASSERT_GE(out.size(), 28u) << c.version;
            EXPECT_EQ(bytes(out.begin(), out.begin() + 28), net_features_encode(0x77, {1, 250, 0, 0})) << c.version;
            at = 28;
        }
        ASSERT_EQ(out.size(), at + 32) << c.version;
        net_connect_request req;
        ASSERT_TRUE(net_connect_request_decode(std::span(out).subspan(at), &req));
        EXPECT_EQ(rt::get_le32(out.data() + at), PKT_DEVICE_CONNECT);
        EXPECT_EQ(req.device_id, 0x77u);
        if (c.answer) {
            EXPECT_TRUE(net_challenge_check(nd.nonce, "pw", req.answer)) << c.version;
            EXPECT_TRUE(logged("device 0x0077 on 10.213.0.")) << log_;
        } else {
            EXPECT_EQ(bytes(req.answer, req.answer + 20), bytes(20, 0)) << c.version;
        }
        EXPECT_EQ(logged("unable to parse server version: 'beta'"), c.parse_error) << log_;
        EXPECT_TRUE(logged("ui notify 5: server")) << log_;
    }
}

TEST_F(ClientDev, ConnectRefusals)
{
    mvsrv_server *s = server(1);
    net_device_info held = make_info(1);
    held.holder = 0x0A000001;
    ASSERT_EQ(report(s, held), 0);
    net_device_info takeaway = make_info(2, "S2");
    takeaway.holder = 0x0A000001;
    takeaway.flags = NET_DEVICE_FLAG_TAKEAWAY;
    ASSERT_EQ(report(s, takeaway), 0);

    EXPECT_EQ(mvsrv_device_connect(nullptr), MQUI_STATUS_FAILED);
    mvsrv_device *d1 = mvsrv_device_get(s, 1);
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_BUSY);
    EXPECT_EQ(d1->state, MVSRV_DEVICE_WAITING);
    EXPECT_EQ(d1->error, MVSRV_ERR_BUSY);
    EXPECT_EQ(mvsrv_device_get_status(d1), MQUI_DEVSTATUS_WAIT_RELEASE);
    EXPECT_TRUE(sent(s).empty());
    mvsrv_device *d2 = mvsrv_device_get(s, 2);
    EXPECT_EQ(mvsrv_device_connect(d2), MQUI_STATUS_OK);
    EXPECT_EQ(d2->state, MVSRV_DEVICE_CONNECTING);
    sent(s);

    d1->state = MVSRV_DEVICE_IDLE;
    d1->suspended = 1;
    d1->info.holder = NET_HOLDER_NONE;
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_BUSY);
    d1->suspended = 0;
    d1->info.available = 0;
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_NOT_FOUND);
    d1->info.available = 1;
    s->state = MVSRV_SERVER_ERROR;
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_NOT_CONNECTED);
    s->state = MVSRV_SERVER_CONNECTED;
    d1->state = MVSRV_DEVICE_CONNECTED;
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_ALREADY);
    // A connection that cannot take the request.
    d1->state = MVSRV_DEVICE_IDLE;
    bufferevent_free(s->conn);
    s->conn = nullptr;
    EXPECT_EQ(mvsrv_device_connect(d1), MQUI_STATUS_FAILED);
    EXPECT_EQ(d1->state, MVSRV_DEVICE_ERROR);
    EXPECT_EQ(d1->error, MVSRV_ERR_FAILED);
}

// ---- connect replies ---------------------------------------------------------------------

TEST_F(ClientDev, ConnectReplyFillsTheCacheAndEnablesAPort)
{
    mvsrv_server *s = server(1);
    s->flags |= MVSRV_SERVER_F_AUTO;
    ASSERT_EQ(report(s, make_info(0x05)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 0x05);
    ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTING);
    sent(s);
    // Features echo first, then the reply.
    const bytes echo = net_features_encode(0x05, {1, 250, 0, 0});
    EXPECT_EQ(recv_device_features(s, echo.data(), echo.size()), 0);
    EXPECT_EQ(d->iso_caching_accepted, 1u);

    Descriptors desc;
    desc.dev[7] = 64;
    const bytes reply = make_reply(0x05, CONNECT_OK, make_blob(desc, HCD_SPEED_HIGH));
    d->active_config = 1;
    d->override_serial_index = 9;
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED) << log_;
    EXPECT_EQ(d->error, MVSRV_ERR_NONE);
    EXPECT_EQ(0, memcmp(d->dev_desc, desc.dev, 18));
    ASSERT_EQ(d->n_configs, 1u);
    EXPECT_EQ(bytes(d->configs[0], d->configs[0] + d->config_len[0]), desc.config);
    ASSERT_EQ(d->n_strings, 3u);
    EXPECT_EQ(d->strings[2].index, 3);
    EXPECT_EQ(d->strings[2].langid, 0x0409);
    EXPECT_EQ(bytes(d->strings[2].data, d->strings[2].data + d->strings[2].length), desc.serial);
    EXPECT_EQ(d->active_config, -1);
    EXPECT_EQ(d->override_serial_index, 0);
    EXPECT_EQ(d->port, 1u);
    EXPECT_EQ(d->speed, uint32_t(HCD_SPEED_HIGH));
    EXPECT_EQ(ports(), (std::vector<std::string>{"port 1 speed 3 bus 9 dev 2"}));
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 1), d);
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 2), nullptr);
    EXPECT_TRUE(sent(s).empty()); // nothing released
    EXPECT_TRUE(logged("D: speed 3")) << log_;

    // The address poll finds the controller's address.
    for (int i = 0; i < 20 && !d->plugged; i++)
        event_base_loop(ctx_.base, EVLOOP_ONCE);
    EXPECT_EQ(d->plugged, 1u);
    EXPECT_EQ(d->busnum, 9u);
    EXPECT_EQ(d->devnum, 2u);

    // "Already owner" leaves a held device as it is.
    const bytes owner = make_reply(0x05, CONNECT_ALREADY_OWNER);
    ASSERT_EQ(recv_device_connect_reply(s, owner.data(), owner.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
    EXPECT_EQ(d->port, 1u);
    EXPECT_TRUE(sent(s).empty());
    // A fresh reply rebuilds the cache; the old port is given back first.
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
    EXPECT_EQ(ports().size(), 1u);

    // The server takes it away: off the port, waiting, unavailable.
    bytes disc(NET_DISCONNECT_SIZE);
    net_disconnect_encode(0x05, disc.data());
    ASSERT_EQ(recv_device_disconnect(s, disc.data(), disc.size()), 0);
    EXPECT_EQ(d->port, 0u);
    EXPECT_EQ(d->state, MVSRV_DEVICE_WAITING);
    EXPECT_EQ(d->info.available, 0u);
    EXPECT_TRUE(ports().empty());
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 1), nullptr);
    // Unknown ids are logged and skipped.
    net_disconnect_encode(0x99, disc.data());
    EXPECT_EQ(recv_device_disconnect(s, disc.data(), disc.size()), 0);
    EXPECT_TRUE(logged(" cannot disconnect device 0x0099 on 10.213.0.1:33000")) << log_;
}

TEST_F(ClientDev, MaxPacketSizeFitsTheSpeed)
{
    struct Case {
        uint32_t speed;
        uint8_t in, out;
    };
    const Case cases[] = {
        {HCD_SPEED_FULL, 48, 32}, {HCD_SPEED_FULL, 64, 64}, {HCD_SPEED_FULL, 9, 8}, {HCD_SPEED_FULL, 4, 4},
        {HCD_SPEED_LOW, 64, 8},   {HCD_SPEED_HIGH, 8, 64},  {HCD_SPEED_SUPER, 9, 9},
    };
    mvsrv_server *s = server(1);
    uint32_t id = 1;
    for (const Case &c : cases) {
        ASSERT_EQ(report(s, make_info(id, "S" + std::to_string(id))), 0);
        mvsrv_device *d = mvsrv_device_get(s, id);
        ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
        Descriptors desc;
        desc.dev[7] = c.in;
        const bytes reply = make_reply(id, CONNECT_OK, make_blob(desc, c.speed));
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
        EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED) << c.speed;
        EXPECT_EQ(d->dev_desc[7], c.out) << c.speed << " " << int(c.in);
        mvsrv_device_unplug(d);
        id++;
    }
}

// The server's verdict on a device password, by who asked and where the
// password came from. A password given with a connect command is kept (and
// stored with the requester's remembered rule) only once the server accepts
// it; a refused one is forgotten and the password the settings keep stays.
// A kept password that the server refuses is forgotten, in the record and
// in the remembered rule that named the device and held it, only when the
// request was root's (or the daemon's own) or came from that rule's owner:
// a settings-file rule and a rule other devices share keep theirs, and an
// ordinary user's refused request changes nothing. The running rule holds
// what the database holds.
TEST_F(ClientDev, DevicePasswordVerdictsByWhoAsked)
{
    ScratchDb db("devpw", &ctx_.logger);
    ASSERT_TRUE(db.ok()) << db.dir();
    constexpr uint32_t kUser = 1000, kOther = 2000;
    enum Rule { NONE, FILE_RULE, ROOTS, USERS, GENERIC };
    struct Case {
        const char *what;
        Rule rule;           // the settings' rule for the device, with the password "old"
        uint32_t requester;  // who connects
        const char *offered; // the password given, if any
        uint32_t status;     // the server's verdict
        const char *kept;    // the record's password afterwards
        const char *rule_pw; // the settings' rule's password afterwards (stored and running)
        const char *users;   // the requester's stored rule for the device: its password, or none (nullptr)
    };
    const Case cases[] = {
        {"root gives one, refused", NONE, 0, "bad", CONNECT_AUTH_FAILED, "", nullptr, nullptr},
        {"root gives one, accepted", NONE, 0, "good", CONNECT_OK, "good", nullptr, nullptr},
        {"a user gives one, accepted", NONE, kUser, "good", CONNECT_OK, "good", nullptr, "good"},
        {"a user gives one, refused", NONE, kUser, "bad", CONNECT_AUTH_FAILED, "", nullptr, nullptr},
        // Root's connect command made the file rule root's remembered rule.
        {"file rule's, root's request refused", FILE_RULE, 0, nullptr, CONNECT_AUTH_FAILED, "", "", nullptr},
        {"file rule's, a user's request refused", FILE_RULE, kUser, nullptr, CONNECT_AUTH_FAILED, "old", "old",
         nullptr},
        {"file rule's, a user gives another, refused", FILE_RULE, kUser, "bad", CONNECT_AUTH_FAILED, "old", "old",
         nullptr},
        {"file rule's, a user gives another, accepted", FILE_RULE, kUser, "new", CONNECT_OK, "new", "old", nullptr},
        {"root's rule's, root's request refused", ROOTS, 0, nullptr, CONNECT_AUTH_FAILED, "", "", nullptr},
        {"root's rule's, root gives another, refused", ROOTS, 0, "bad", CONNECT_AUTH_FAILED, "old", "old", nullptr},
        {"root's rule's, root gives another, accepted", ROOTS, 0, "new", CONNECT_OK, "new", "new", nullptr},
        {"root's rule's, a user's request refused", ROOTS, kUser, nullptr, CONNECT_AUTH_FAILED, "old", "old", nullptr},
        {"root's rule's, a user gives another, accepted", ROOTS, kUser, "new", CONNECT_OK, "new", "old", nullptr},
        {"the user's rule's, the user's request refused", USERS, kUser, nullptr, CONNECT_AUTH_FAILED, "", "", ""},
        {"the user's rule's, another user's request refused", USERS, kOther, nullptr, CONNECT_AUTH_FAILED, "old",
         "old", nullptr},
        {"the user's rule's, root's request refused", USERS, 0, nullptr, CONNECT_AUTH_FAILED, "", "", nullptr},
        {"the user's rule's, the user gives another, accepted", USERS, kUser, "new", CONNECT_OK, "new", "new", "new"},
        {"a shared rule's, root's request refused", GENERIC, 0, nullptr, CONNECT_AUTH_FAILED, "", "old", nullptr},
        {"a shared rule's, a user's request accepted", GENERIC, kUser, nullptr, CONNECT_OK, "old", "old", nullptr},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid);
        const std::string serial = "PW" + std::to_string(sid++);
        mvsrv_conf_device *rule = nullptr;
        if (c.rule != NONE) {
            rule = stick_rule(s, CONF_DEVICE_MANUAL, serial.c_str(), "old"); // names this very device
            if (c.rule == GENERIC) {
                rule->pid = rule->rev = CONF_ID_ANY;
                rule->serial.clear();
            }
            rule->flags = c.rule == FILE_RULE ? CONF_DEVICE_F_TEXT : CONF_DEVICE_F_REMEMBERED;
            rule->owner = c.rule == USERS ? kUser : CONF_OWNER_ADMIN;
            ASSERT_EQ(db_insert_device(s->id, rule), 0);
        }
        net_device_info nd = make_info(0x50, serial);
        nd.flags = NET_DEVICE_FLAG_PASSWORD;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x50);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->state, MVSRV_DEVICE_IDLE);
        ASSERT_STREQ(d->password, rule ? "old" : "");
        // What root's connect command does first.
        if (c.requester == CONF_OWNER_ADMIN && rule) {
            ASSERT_NE(mvsrv_device_remember(d, CONF_OWNER_ADMIN), DB_REMEMBER_FAILED);
        }
        const std::string before = stored_rules(s->id);
        ASSERT_EQ(connect_for(d, c.requester, c.offered, c.requester), MQUI_STATUS_OK);
        EXPECT_EQ(stored_rules(s->id), before) << "nothing given is stored before the server accepts it";
        const bytes req = sent(s);
        ASSERT_GE(req.size(), 32u);
        net_connect_request r;
        ASSERT_TRUE(net_connect_request_decode(std::span(req).subspan(req.size() - 32), &r));
        EXPECT_TRUE(net_challenge_check(nd.nonce, c.offered ? c.offered : rule ? "old" : "", r.answer));
        const bytes reply = make_reply(0x50, c.status);
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
        EXPECT_STREQ(d->password, c.kept);
        EXPECT_EQ(d->sent.offered_set, 0u);
        const std::string now = stored_rules(s->id);
        if (rule) {
            EXPECT_NE(now.find(std::string(rule->serial) + "|" + c.rule_pw + "|"), std::string::npos) << now;
            // The running rule holds what the database holds.
            EXPECT_STREQ(rule->password.c_str(), c.rule_pw);
        }
        const std::string mine = serial + "|" + (c.users ? c.users : "") + "|" + std::to_string(c.requester) + "\n";
        if (c.requester != CONF_OWNER_ADMIN) {
            EXPECT_EQ(now.find(mine) != std::string::npos, c.users != nullptr) << now;
        }
        if (c.status == CONNECT_AUTH_FAILED) {
            // What every front end sees: a password offered with the request
            // concerns its requester alone, the device stands as before; the
            // kept one's refusal concerns everyone who would send it.
            EXPECT_EQ(d->state, c.offered ? MVSRV_DEVICE_IDLE : MVSRV_DEVICE_ERROR);
            EXPECT_EQ(d->error, c.offered ? MVSRV_ERR_NONE : MVSRV_ERR_AUTH);
        }
        if (c.status == CONNECT_AUTH_FAILED && !c.kept[0]) {
            EXPECT_EQ(connect_for(d, CONF_OWNER_ADMIN, nullptr), MQUI_STATUS_AUTH_REQUIRED)
                << "the next connect asks for one";
            EXPECT_TRUE(sent(s).empty()) << "no answer that cannot be right is sent";
        }
    }
}

// A user's password, accepted by the server and kept for the device, goes
// into no other owner's rule: root's connect command that comes later (and
// stores root's rule first) leaves root's rule as it was, or stores it
// without a password when root had none.
TEST_F(ClientDev, AnotherUsersPasswordNeverGoesIntoARule)
{
    ScratchDb db("devpw2", &ctx_.logger);
    ASSERT_TRUE(db.ok()) << db.dir();
    constexpr uint32_t kUser = 1000;
    struct Case {
        const char *what;
        bool roots;          // root has a remembered rule for the device, with "old"
        const char *rule_pw; // root's rule's password afterwards (stored and running)
    };
    const Case cases[] = {
        {"root's rule keeps its own password", true, "old"},
        {"root's new rule holds none", false, ""},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid);
        const std::string serial = "OW" + std::to_string(sid++);
        if (c.roots) {
            mvsrv_conf_device *rule = stick_rule(s, CONF_DEVICE_MANUAL, serial.c_str(), "old");
            rule->flags = CONF_DEVICE_F_REMEMBERED;
            rule->owner = CONF_OWNER_ADMIN;
            ASSERT_EQ(db_insert_device(s->id, rule), 0);
        }
        net_device_info nd = make_info(0x60, serial);
        nd.flags = NET_DEVICE_FLAG_PASSWORD;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x60);
        ASSERT_NE(d, nullptr);
        // The user connects it with the password they typed.
        ASSERT_EQ(connect_for(d, kUser, "typed", kUser), MQUI_STATUS_OK);
        sent(s);
        const bytes ok = make_reply(0x60, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_HIGH));
        ASSERT_EQ(recv_device_connect_reply(s, ok.data(), ok.size()), 0);
        ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
        ASSERT_STREQ(d->password, "typed");
        // Root's connect command: its rule is stored first, then the device
        // is found connected.
        ASSERT_NE(mvsrv_device_remember(d, CONF_OWNER_ADMIN), DB_REMEMBER_FAILED);
        EXPECT_EQ(connect_for(d, CONF_OWNER_ADMIN, "wrong", 0), MQUI_STATUS_ALREADY);
        const std::string now = stored_rules(s->id);
        EXPECT_NE(now.find(serial + "|" + c.rule_pw + "|0\n"), std::string::npos) << now;
        EXPECT_EQ(now.find("typed"), std::string::npos) << now;
        for (const mvsrv_conf_device *r = s->conf ? s->conf->devices : nullptr; r; r = r->next)
            EXPECT_STRNE(r->password.c_str(), "typed");
        EXPECT_STREQ(d->password, "typed") << "the device keeps what the server accepted";
        EXPECT_EQ(d->password_owner, kUser);
        mvsrv_device_freeall(s);
    }
}

// A connect command for a device that is connected already sends nothing
// and keeps nothing of the password given.
TEST_F(ClientDev, ConnectCommandOnAConnectedDeviceChangesNothing)
{
    mvsrv_server *s = server(1);
    stick_rule(s, CONF_DEVICE_MANUAL, "S1", "right");
    net_device_info nd = make_info(7, "S1");
    nd.flags = NET_DEVICE_FLAG_PASSWORD;
    ASSERT_EQ(report(s, nd), 0);
    mvsrv_device *d = mvsrv_device_get(s, 7);
    d->state = MVSRV_DEVICE_CONNECTED;
    EXPECT_EQ(connect_for(d, 1000, "wrong", 1000), MQUI_STATUS_ALREADY);
    EXPECT_EQ(connect_for(d, 1000, nullptr, 1000), MQUI_STATUS_ALREADY);
    EXPECT_EQ(d->queue, nullptr) << "nothing waits";
    EXPECT_STREQ(d->password, "right");
    EXPECT_TRUE(sent(s).empty());
}

// A user gives a wrong password, releases the device and asks again before
// the first answer came: the second request is not sent over the first
// (whose answer the server would drop), but once the first answer (a
// refusal) came, with the password the settings keep. That answer is not
// taken for the second request's; nothing kept changes.
TEST_F(ClientDev, AnAnswerIsARequestsOwnOnlyWhileItAloneWaits)
{
    mvsrv_server *s = server(1);
    mvsrv_conf_device *rule = stick_rule(s, CONF_DEVICE_MANUAL, "S1", "right");
    rule->flags = CONF_DEVICE_F_REMEMBERED;
    net_device_info nd = make_info(7, "S1");
    nd.flags = NET_DEVICE_FLAG_PASSWORD;
    ASSERT_EQ(report(s, nd), 0);
    mvsrv_device *d = mvsrv_device_get(s, 7);
    ASSERT_STREQ(d->password, "right");
    ASSERT_EQ(connect_for(d, 1000, "wrong", 1000), MQUI_STATUS_OK);
    ASSERT_EQ(mvsrv_device_disconnect(s, 7, 1000), MQUI_STATUS_OK);
    sent(s);
    ASSERT_EQ(connect_for(d, 1000, nullptr, 1000), MQUI_STATUS_OK);
    EXPECT_TRUE(sent(s).empty()) << "one request in flight at a time";
    EXPECT_EQ(d->asked, 1u);
    const bytes refused = make_reply(7, CONNECT_AUTH_FAILED);
    ASSERT_EQ(recv_device_connect_reply(s, refused.data(), refused.size()), 0);
    EXPECT_STREQ(d->password, "right");
    EXPECT_STREQ(rule->password.c_str(), "right");
    const bytes out = sent(s);
    ASSERT_GE(out.size(), 32u);
    net_connect_request second;
    ASSERT_TRUE(net_connect_request_decode(std::span(out).subspan(out.size() - 32), &second));
    EXPECT_TRUE(net_challenge_check(nd.nonce, "right", second.answer));
    EXPECT_EQ(d->asked, 1u);
    EXPECT_EQ(d->sent.offered_set, 0u);
    // The second, the user's own request with root's password, refused too:
    // not the user's to forget either.
    ASSERT_EQ(recv_device_connect_reply(s, refused.data(), refused.size()), 0);
    EXPECT_STREQ(d->password, "right");
    EXPECT_STREQ(rule->password.c_str(), "right");
    EXPECT_EQ(d->asked, 0u);
    EXPECT_EQ(d->sent.by_command, 0u);
    EXPECT_EQ(d->queue, nullptr);
}

// A front end's control connection inside the test: the daemon's session on
// one end of a socket pair; the notifications it is sent are read from the
// other.
class FrontEnd {
public:
    explicit FrontEnd(mvsrv_ctx *ctx) : ctx_(ctx)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds_) != 0)
            return;
        s_ = mvsrv_ui_session_new(ctx, fds_[0]);
        if (s_)
            s_->notifications = 1;
    }
    ~FrontEnd()
    {
        if (s_)
            mvsrv_ui_session_free(s_);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    uint64_t serial() const { return s_ ? s_->serial : 0; }
    // The verdicts (notification 14) that came since the last call, as
    // "tag:state/error" for device `device`.
    std::vector<std::string> verdicts(uint32_t device)
    {
        for (int i = 0; i < 4; i++)
            event_base_loop(ctx_->base, EVLOOP_NONBLOCK);
        uint8_t buf[4096];
        for (ssize_t n; (n = recv(fds_[1], buf, sizeof buf, 0)) > 0;)
            in_.insert(in_.end(), buf, buf + n);
        std::vector<std::string> out;
        if (!hello_ && in_.size() >= MQUI_HELLO_SIZE) {
            in_.erase(in_.begin(), in_.begin() + MQUI_HELLO_SIZE);
            hello_ = true;
        }
        while (hello_ && in_.size() >= MQUI_HDR_SIZE) {
            const mqui_hdr h = mqui_hdr_decode(in_.data());
            if (in_.size() < MQUI_HDR_SIZE + h.size)
                break;
            mqui_notification n;
            const std::span<const uint8_t> p(in_.data() + MQUI_HDR_SIZE, h.size);
            if (h.kind == MQUI_NOTIFY_DEVICE_CONNECT_VERDICT && mqui_notification_decode(h.kind, p, &n) == 0 &&
                n.device_id == device)
                out.push_back(std::to_string(n.request_tag) + ":" + std::to_string(n.state) + "/" +
                              std::to_string(n.error));
            in_.erase(in_.begin(), in_.begin() + MQUI_HDR_SIZE + h.size);
        }
        return out;
    }

private:
    mvsrv_ctx *ctx_;
    int fds_[2] = {-1, -1};
    mvsrv_ui_session *s_ = nullptr;
    bytes in_;
    bool hello_ = false;
};

// The requests of one device: at most one in flight; the others join it
// (only when both send the password the settings keep) or wait their turn,
// one per user (a newer one takes the place of the user's older one, which
// is told so, and goes to the back); the queue is served in order as
// verdicts come; a device connected meanwhile answers the queue as it
// stands; statuses that were not judged forget nothing; every request gets
// its own verdict. Each case is a row of steps: a connect command, a server
// reply to the request in flight, a release, or the connection lost; after
// each the password of the request sent (if any) and the verdicts told.
TEST_F(ClientDev, ConnectRequestsJoinWaitOrTakeTheirUsersOlderPlace)
{
    constexpr uint32_t kRoot = 0, kA = 1000, kB = 2000;
    enum Kind { ASK, REPLY, RELEASE, LOST };
    struct Step {
        Kind kind;
        uint32_t user = 0;        // ASK: who (root is the administrator)
        const char *offered = nullptr;
        uint32_t tag = 0;
        uint32_t status = MQUI_STATUS_OK; // ASK: the reply; REPLY: the server's status
        const char *sends = nullptr;      // the password of the request sent now ("-": none sent)
        std::vector<std::string> told = {}; // verdicts "tag:state/error", in order
        uint32_t refused = MVSRV_ERR_NONE;
    };
    auto v = [](uint32_t tag, uint32_t state, uint32_t error) {
        return std::to_string(tag) + ":" + std::to_string(state) + "/" + std::to_string(error);
    };
    const uint32_t E = MVSRV_DEVICE_ERROR, C = MVSRV_DEVICE_CONNECTED, W = MVSRV_DEVICE_WAITING,
                   K = MVSRV_DEVICE_CONNECTING;
    struct Case {
        const char *what;
        std::vector<Step> steps;
        const char *kept; // the password the settings keep at the end
    };
    const Case cases[] = {
        {"a request without a password joins one that sends the kept password too",
         {{ASK, kA, nullptr, 1, MQUI_STATUS_OK, "right"},
          {ASK, kB, nullptr, 2, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(1, C, 0), v(2, C, 0)}}},
         "right"},
        {"one that joined shares the verdict on the kept password: nothing is sent twice",
         {{ASK, kA, nullptr, 1, MQUI_STATUS_OK, "right"},
          {ASK, kB, nullptr, 2, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "-", {v(1, E, MVSRV_ERR_AUTH), v(2, E, MVSRV_ERR_AUTH)}}},
         "right"},
        {"it does not join one that offers a password: it waits, then gets its own verdict",
         {{ASK, kA, "wrong", 1, MQUI_STATUS_OK, "wrong"},
          {ASK, kB, nullptr, 2, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "right", {v(1, E, MVSRV_ERR_AUTH)}},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(2, C, 0)}}},
         "right"},
        {"a request with a password never joins",
         {{ASK, kA, nullptr, 1, MQUI_STATUS_OK, "right"},
          {ASK, kB, "other", 2, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_BUSY, "other", {v(1, W, MVSRV_ERR_BUSY)}},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "-", {v(2, E, MVSRV_ERR_AUTH)}}},
         "right"},
        {"one user's stream never keeps another's request back; a newer one takes the older's place",
         {{ASK, kA, "w1", 1, MQUI_STATUS_OK, "w1"},
          {ASK, kRoot, "right", 2, MQUI_STATUS_OK, "-"},
          {ASK, kA, "w2", 3, MQUI_STATUS_OK, "-"},
          {ASK, kA, "w3", 4, MQUI_STATUS_OK, "-", {v(3, K, MVSRV_ERR_REPLACED)}},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "right", {v(1, E, MVSRV_ERR_AUTH)}},
          // Connected: the rest of the queue is told so, never "connected":
          // its password was never sent.
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(2, C, 0), v(4, C, MVSRV_ERR_ALREADY)}}},
         "right"},
        {"one that waited behind another user's right password is told it is connected already",
         {{ASK, kA, "right", 1, MQUI_STATUS_OK, "right"},
          {ASK, kRoot, "wrong", 2, MQUI_STATUS_OK, "-"},
          {ASK, kB, nullptr, 3, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-",
           {v(1, C, 0), v(2, C, MVSRV_ERR_ALREADY), v(3, C, MVSRV_ERR_ALREADY)}}},
         "right"},
        {"a user's newer request without a password takes the place of the one that joined",
         {{ASK, kRoot, nullptr, 1, MQUI_STATUS_OK, "right"},
          {ASK, kA, nullptr, 2, MQUI_STATUS_OK, "-"},
          {ASK, kA, nullptr, 3, MQUI_STATUS_OK, "-", {v(2, K, MVSRV_ERR_REPLACED)}},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(1, C, 0), v(3, C, 0)}}},
         "right"},
        {"served in order, later requests without a password join the one sent",
         {{ASK, kA, "w1", 1, MQUI_STATUS_OK, "w1"},
          {ASK, kB, "w2", 2, MQUI_STATUS_OK, "-"},
          {ASK, kRoot, nullptr, 3, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "w2", {v(1, E, MVSRV_ERR_AUTH)}},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "right", {v(2, E, MVSRV_ERR_AUTH)}},
          {ASK, kB, nullptr, 4, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(3, C, 0), v(4, C, 0)}}},
         "right"},
        {"an answer the server replaced is not a wrong password: nothing forgotten",
         {{ASK, kRoot, nullptr, 1, MQUI_STATUS_OK, "right"},
          {ASK, kA, "mine", 2, MQUI_STATUS_OK, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_REPLACED, "mine", {v(1, E, MVSRV_ERR_REPLACED)}},
          {REPLY, 0, nullptr, 0, CONNECT_ANSWERS_WAITING, "-", {v(2, E, MVSRV_ERR_TOO_MANY_WAITING)}}},
         "right"},
        {"the connection lost tells everyone waiting",
         {{ASK, kA, "w1", 1, MQUI_STATUS_OK, "w1"},
          {ASK, kB, nullptr, 2, MQUI_STATUS_OK, "-"},
          {LOST, 0, nullptr, 0, 0, "-", {v(1, W, MVSRV_ERR_SERVER_DOWN), v(2, W, MVSRV_ERR_SERVER_DOWN)}}},
         "right"},
        {"a release leaves the front ends' requests waiting: served once the answer came",
         {{ASK, kA, "w1", 1, MQUI_STATUS_OK, "w1"},
          {ASK, kB, nullptr, 2, MQUI_STATUS_OK, "-"},
          {RELEASE, 0, nullptr, 0, 0, "-"},
          {REPLY, 0, nullptr, 0, CONNECT_AUTH_FAILED, "right", {v(1, E, MVSRV_ERR_AUTH)}},
          {REPLY, 0, nullptr, 0, CONNECT_OK, "-", {v(2, C, 0)}}},
         "right"},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid);
        const std::string serial = "Q" + std::to_string(sid++);
        stick_rule(s, CONF_DEVICE_MANUAL, serial.c_str(), "right");
        net_device_info nd = make_info(7, serial);
        nd.flags = NET_DEVICE_FLAG_PASSWORD;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 7);
        FrontEnd fe(&ctx_);
        ASSERT_NE(fe.serial(), 0u);
        int at = 0;
        for (const Step &st : c.steps) {
            SCOPED_TRACE("step " + std::to_string(++at));
            uint32_t refused = 0;
            switch (st.kind) {
            case ASK:
                EXPECT_EQ(connect_for(d, st.user == kRoot ? CONF_OWNER_ADMIN : st.user, st.offered, st.user,
                                      fe.serial(), st.tag, &refused),
                          st.status);
                EXPECT_EQ(refused, st.refused);
                break;
            case REPLY: {
                const bytes reply = st.status == CONNECT_OK
                                        ? make_reply(7, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_HIGH))
                                        : make_reply(7, st.status);
                ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
                break;
            }
            case RELEASE:
                ASSERT_EQ(mvsrv_device_disconnect(s, 7, kA), MQUI_STATUS_OK);
                break;
            case LOST:
                mvsrv_device_requests_lost(d);
                break;
            }
            bytes out = sent(s);
            // A release's own packet is not a request.
            if (st.kind == RELEASE && out.size() >= NET_DISCONNECT_SIZE)
                out.erase(out.begin(), out.begin() + NET_DISCONNECT_SIZE);
            if (std::string(st.sends) == "-") {
                EXPECT_TRUE(out.empty()) << out.size();
            } else {
                ASSERT_GE(out.size(), 32u);
                net_connect_request r;
                ASSERT_TRUE(net_connect_request_decode(std::span(out).subspan(out.size() - 32), &r));
                EXPECT_TRUE(net_challenge_check(nd.nonce, st.sends, r.answer)) << st.sends;
            }
            EXPECT_EQ(fe.verdicts(7), st.told);
        }
        EXPECT_STREQ(d->password, c.kept);
        EXPECT_EQ(d->queue, nullptr) << "nothing is left waiting";
        mvsrv_device_freeall(s);
    }
}

// The server numbers a device anew (unplugged and plugged back, or its list
// sent again) while a request of it waits for its answer: that answer will
// name the old id, so the request ends there and then; its requester and
// the waiting ones are told, under the id they asked with, that it was not
// judged; the next connect is sent and judged; the late reply for the old
// id finds nothing and tells nobody.
TEST_F(ClientDev, ARenumberedDeviceEndsItsRequestsAndIsAskedForAgain)
{
    struct Case {
        const char *what;
        bool withdrawn; // the server withdrew the device before it came back
        bool rule;      // a manual rule keeps the right password
    };
    const Case cases[] = {
        {"unplugged and plugged back, no password kept", true, false},
        {"unplugged and plugged back, the right password kept", true, true},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid);
        const std::string serial = "RN" + std::to_string(sid++);
        if (c.rule)
            stick_rule(s, CONF_DEVICE_MANUAL, serial.c_str(), "right");
        net_device_info nd = make_info(7, serial);
        nd.flags = NET_DEVICE_FLAG_PASSWORD;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 7);
        ASSERT_NE(d, nullptr);
        FrontEnd fe(&ctx_);
        uint32_t refused = 0;
        ASSERT_EQ(connect_for(d, 1000, "wrong", 1000, fe.serial(), 1, &refused), MQUI_STATUS_OK);
        ASSERT_EQ(connect_for(d, 2000, "other", 2000, fe.serial(), 2, &refused), MQUI_STATUS_OK);
        ASSERT_EQ(connect_for(d, CONF_OWNER_ADMIN, "right", 0, fe.serial(), 3, &refused), MQUI_STATUS_OK);
        ASSERT_FALSE(sent(s).empty());
        ASSERT_EQ(d->asked, 1u);
        if (c.withdrawn) {
            net_device_info gone = nd;
            gone.shared = 0;
            ASSERT_EQ(report(s, gone), 0);
            EXPECT_TRUE(fe.verdicts(7).empty()) << "its answer may still come under its id";
        }
        net_device_info back = nd;
        back.device_id = 9;
        ASSERT_EQ(report(s, back), 0);
        ASSERT_EQ(mvsrv_device_get(s, 9), d);
        EXPECT_EQ(d->asked, c.rule ? 1u : 0u) << "only the daemon's own request, with the kept password";
        EXPECT_EQ(d->queue, nullptr);
        const std::string nj = "5/" + std::to_string(MVSRV_ERR_RENUMBERED);
        EXPECT_EQ(fe.verdicts(7), (std::vector<std::string>{"1:" + nj, "2:" + nj, "3:" + nj}));
        EXPECT_TRUE(logged("its connect request in flight is not judged")) << log_;
        // The device comes back wanted: with a kept password the daemon asks
        // for it at once; without, nothing that cannot be right is sent.
        bytes out = sent(s);
        EXPECT_EQ(out.empty(), !c.rule) << out.size();
        if (!c.rule) {
            ASSERT_EQ(connect_for(d, CONF_OWNER_ADMIN, "right", 0, fe.serial(), 4, &refused), MQUI_STATUS_OK);
            out = sent(s);
        }
        ASSERT_GE(out.size(), 32u);
        net_connect_request r;
        ASSERT_TRUE(net_connect_request_decode(std::span(out).subspan(out.size() - 32), &r));
        EXPECT_EQ(r.device_id, 9u);
        EXPECT_TRUE(net_challenge_check(nd.nonce, "right", r.answer));
        // The late answer to the old id: nobody is told, nothing changes.
        const bytes late = make_reply(7, CONNECT_AUTH_FAILED);
        ASSERT_EQ(recv_device_connect_reply(s, late.data(), late.size()), 0);
        EXPECT_TRUE(fe.verdicts(7).empty());
        EXPECT_EQ(d->asked, 1u);
        EXPECT_STREQ(d->password, c.rule ? "right" : "");
        // The new request is judged.
        const bytes ok = make_reply(9, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_HIGH));
        ASSERT_EQ(recv_device_connect_reply(s, ok.data(), ok.size()), 0);
        EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
        EXPECT_EQ(fe.verdicts(9), c.rule ? std::vector<std::string>{} : std::vector<std::string>{"4:4/0"});
        mvsrv_device_freeall(s);
    }
}

// A device without a serial is told apart by its place. Withdrawn while
// two users' requests wait for it, then plugged in at another place: its
// old record goes, unless a stored rule connects a device at that place;
// the requests are told that they were not judged, and the late answer to
// the old id finds nothing. A record of a device still there stays.
TEST_F(ClientDev, ADeviceWithoutSerialPluggedInElsewhereTakesItsOldRecordAlong)
{
    ScratchDb db("devmoved", &ctx_.logger);
    ASSERT_TRUE(db.ok()) << db.dir();
    enum Rule { NONE, ROOTS_OWN, ANY_PLACE };
    const struct {
        const char *what;
        Rule rule;
        bool withdrawn;
        bool old_goes;
    } cases[] = {
        {"only requests wanted it", NONE, true, true},
        {"root's rule names its place", ROOTS_OWN, true, false},
        {"a rule for any place", ANY_PLACE, true, true},
        {"still there", NONE, false, false},
    };
    uint32_t sid = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mvsrv_server *s = server(sid++);
        net_device_info nd = make_info(7, "", 1, 2);
        nd.flags = NET_DEVICE_FLAG_PASSWORD;
        ASSERT_EQ(report(s, nd), 0);
        mvsrv_device *d = mvsrv_device_get(s, 7);
        ASSERT_NE(d, nullptr);
        if (c.rule == ROOTS_OWN) {
            ASSERT_EQ(mvsrv_device_remember(d, CONF_OWNER_ADMIN), DB_REMEMBER_STORED);
        } else if (c.rule == ANY_PLACE) {
            mvsrv_conf_device any;
            any.vid = 0x1209;
            any.pid = 0x0d01;
            any.rev = CONF_ID_ANY;
            ASSERT_EQ(db_insert_device(s->id, &any), 0);
        }
        FrontEnd fe(&ctx_);
        uint32_t refused = 0;
        ASSERT_EQ(connect_for(d, 1000, "wrong", 1000, fe.serial(), 1, &refused), MQUI_STATUS_OK);
        ASSERT_EQ(connect_for(d, 2000, "other", 2000, fe.serial(), 2, &refused), MQUI_STATUS_OK);
        sent(s);
        if (c.withdrawn) {
            net_device_info gone = nd;
            gone.shared = 0;
            ASSERT_EQ(report(s, gone), 0);
        }
        ASSERT_EQ(report(s, make_info(9, "", 1, 5)), 0);
        ASSERT_NE(mvsrv_device_get(s, 9), nullptr);
        EXPECT_EQ(mvsrv_device_get(s, 7) == nullptr, c.old_goes);
        EXPECT_EQ(s->devices_count, c.old_goes ? 1u : 2u);
        const std::string nj = "5/" + std::to_string(MVSRV_ERR_RENUMBERED);
        const std::vector<std::string> told = {"1:" + nj, "2:" + nj};
        EXPECT_EQ(fe.verdicts(7), c.old_goes ? told : std::vector<std::string>());
        EXPECT_EQ(logged("device 0x0007 on " + std::string(s->host) +
                         ":33000: plugged in again at another place as 0x0009"),
                  c.old_goes)
            << log_;
        if (c.old_goes) {
            const bytes late = make_reply(7, CONNECT_AUTH_FAILED);
            ASSERT_EQ(recv_device_connect_reply(s, late.data(), late.size()), 0);
            EXPECT_TRUE(fe.verdicts(7).empty());
            EXPECT_TRUE(logged(" cannot connect device 0x0007 on " + std::string(s->host))) << log_;
        }
        mvsrv_device_freeall(s);
        fe.verdicts(7);
    }

    // The waiting record of a remembered rule for a place stays whatever
    // comes elsewhere.
    mvsrv_server *s = server(sid);
    mvsrv_conf_device *rule = stick_rule(s, CONF_DEVICE_UNSET, "");
    rule->flags = CONF_DEVICE_F_REMEMBERED;
    memcpy(rule->location, make_info(7, "", 1, 2).location, 8);
    mvsrv_device_add_remembered(s);
    ASSERT_EQ(s->devices_count, 1u);
    ASSERT_EQ(report(s, make_info(9, "", 1, 5)), 0);
    EXPECT_NE(mvsrv_device_get(s, ~0u), nullptr);
    EXPECT_EQ(s->devices_count, 2u);
}

// One per user, and at most MVSRV_DEVICE_WAITING_MAX of them: the next user
// is told at once that too many wait; the ones waiting are not touched.
TEST_F(ClientDev, TheQueueOfADeviceIsBounded)
{
    mvsrv_server *s = server(1);
    stick_rule(s, CONF_DEVICE_MANUAL, "S1", "right");
    net_device_info nd = make_info(7, "S1");
    nd.flags = NET_DEVICE_FLAG_PASSWORD;
    ASSERT_EQ(report(s, nd), 0);
    mvsrv_device *d = mvsrv_device_get(s, 7);
    FrontEnd fe(&ctx_);
    uint32_t refused = 0;
    ASSERT_EQ(connect_for(d, 1, "first", 1, fe.serial(), 1, &refused), MQUI_STATUS_OK);
    for (uint32_t u = 0; u < MVSRV_DEVICE_WAITING_MAX; u++) {
        ASSERT_EQ(connect_for(d, 100 + u, "pw", 100 + u, fe.serial(), 100 + u, &refused), MQUI_STATUS_OK);
        ASSERT_EQ(refused, uint32_t(MVSRV_ERR_NONE)) << u;
    }
    EXPECT_EQ(connect_for(d, 999, "pw", 999, fe.serial(), 999, &refused), MQUI_STATUS_OK);
    EXPECT_EQ(refused, uint32_t(MVSRV_ERR_TOO_MANY_WAITING));
    // A user already waiting still takes their own place.
    EXPECT_EQ(connect_for(d, 100, "again", 100, fe.serial(), 1000, &refused), MQUI_STATUS_OK);
    EXPECT_EQ(refused, uint32_t(MVSRV_ERR_NONE));
    EXPECT_EQ(fe.verdicts(7), (std::vector<std::string>{"100:1/13"}));
    // The daemon's own request when the queue is full: logged, not asked for.
    EXPECT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
    EXPECT_TRUE(logged("connect requests wait: not asked for")) << log_;
    sent(s);
    mvsrv_device_freeall(s);
    const std::vector<std::string> gone = fe.verdicts(7);
    EXPECT_EQ(gone.size(), 1u + MVSRV_DEVICE_WAITING_MAX) << "everyone waiting is told the device is gone";
}

TEST_F(ClientDev, ReplyStatuses)
{
    struct Case {
        uint32_t status, state, error;
        const char *message;
    };
    const Case cases[] = {
        {CONNECT_NOT_FOUND, MVSRV_DEVICE_WAITING, MVSRV_ERR_GONE, " device is gone 0x0001 on 10.213.0.1:33000: 1"},
        {CONNECT_GONE, MVSRV_DEVICE_WAITING, MVSRV_ERR_GONE, " device is gone 0x0001 on 10.213.0.1:33000: 6"},
        {CONNECT_AUTH_FAILED, MVSRV_DEVICE_ERROR, MVSRV_ERR_AUTH, nullptr},
        {CONNECT_UNAVAILABLE, MVSRV_DEVICE_ERROR, MVSRV_ERR_FAILED, nullptr},
        {CONNECT_BUSY, MVSRV_DEVICE_WAITING, MVSRV_ERR_BUSY, nullptr},
        {3, MVSRV_DEVICE_ERROR, MVSRV_ERR_FAILED, " cannot connect device 0x0001 on 10.213.0.1:33000: 3"},
    };
    mvsrv_server *s = server(1);
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    for (const Case &c : cases) {
        log_.clear();
        d->state = MVSRV_DEVICE_IDLE;
        ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
        const bytes reply = make_reply(1, c.status);
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
        EXPECT_EQ(d->state, c.state) << c.status;
        EXPECT_EQ(d->error, c.error) << c.status;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << log_;
        }
        EXPECT_TRUE(logged("ui notify 5: server 1 device 1")) << log_;
    }
    // A reply for an unknown device is skipped; one below 16 bytes ends the connection.
    const bytes unknown = make_reply(0x55, CONNECT_OK);
    EXPECT_EQ(recv_device_connect_reply(s, unknown.data(), unknown.size()), 0);
    EXPECT_TRUE(logged(" cannot connect device 0x0055 on 10.213.0.1:33000")) << log_;
    EXPECT_EQ(recv_device_connect_reply(s, unknown.data(), 12), 1);
}

TEST_F(ClientDev, AlreadyOwnerWhileAskingAsksOnceMore)
{
    mvsrv_server *s = server(1, 0x3FE & OPT_GRANTABLE, "6.0");
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
    sent(s);
    const bytes owner = make_reply(1, CONNECT_ALREADY_OWNER);
    ASSERT_EQ(recv_device_connect_reply(s, owner.data(), owner.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTING);
    bytes out = sent(s);
    ASSERT_EQ(out.size(), NET_DISCONNECT_SIZE + NET_CONNECT_REQUEST_SIZE);
    EXPECT_EQ(rt::get_le32(out.data()), PKT_DEVICE_DISCONNECT);
    EXPECT_EQ(rt::get_le32(out.data() + 12), PKT_DEVICE_CONNECT);
    // A second "already owner" gives up and releases the device.
    ASSERT_EQ(recv_device_connect_reply(s, owner.data(), owner.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_ERROR);
    EXPECT_EQ(d->error, MVSRV_ERR_FAILED);
    out = sent(s);
    ASSERT_EQ(out.size(), NET_DISCONNECT_SIZE);
    EXPECT_EQ(rt::get_le32(out.data()), PKT_DEVICE_DISCONNECT);
}

TEST_F(ClientDev, MalformedBlobsReleaseTheDevice)
{
    Descriptors base;
    auto with = [&](auto change, uint32_t speed = HCD_SPEED_HIGH) {
        Descriptors d = base;
        change(d);
        return make_blob(d, speed);
    };
    bytes nine_configs;
    {
        net_blob_put_device_descriptor(nine_configs, base.dev);
        std::vector<std::span<const uint8_t>> configs(9, std::span<const uint8_t>(base.config));
        net_blob_put_configs(nine_configs, configs);
        net_blob_put_strings(nine_configs, {});
        net_blob_put_speed(nine_configs, HCD_SPEED_HIGH);
    }
    const bytes good = make_blob(base, HCD_SPEED_HIGH);
    bytes long_string = good;
    // The product string entry: its descriptor claims more than it brings.
    const size_t product_at = 18 + 1 + 2 + base.config.size() + 1 + (2 + 3 + base.manufacturer.size()) + 5;
    long_string[product_at] = 40;
    struct Case {
        const char *what;
        bytes blob;
        uint32_t options;
    };
    const uint32_t all = 0x3FE & OPT_GRANTABLE;
    const Case cases[] = {
        {"nine configurations", nine_configs, all},
        {"length unlike wTotalLength", with([](Descriptors &d) { d.config[2] = 33; }), all},
        {"configuration shorter than 9", with([](Descriptors &d) { d.config = {4, 2, 4, 0}; }), all},
        {"string bLength past its bytes", long_string, all},
        {"truncated before the speed", bytes(good.begin(), good.end() - 2), all},
        {"speed not granted", good, all & ~OPT_DEVICE_SPEED},
        {"unknown speed", with([](Descriptors &) {}, 7), all},
        {"speed 0", with([](Descriptors &) {}, 0), all},
    };
    uint32_t sid = 1;
    for (const Case &c : cases) {
        mvsrv_server *s = server(sid++, c.options);
        ASSERT_EQ(report(s, make_info(3)), 0);
        mvsrv_device *d = mvsrv_device_get(s, 3);
        ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
        sent(s);
        const bytes reply = make_reply(3, CONNECT_OK, c.blob);
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0) << c.what;
        EXPECT_EQ(d->state, MVSRV_DEVICE_ERROR) << c.what;
        EXPECT_EQ(d->port, 0u) << c.what;
        const bytes out = sent(s);
        ASSERT_EQ(out.size(), NET_DISCONNECT_SIZE) << c.what;
        EXPECT_EQ(rt::get_le32(out.data()), PKT_DEVICE_DISCONNECT) << c.what;
        EXPECT_EQ(rt::get_le32(out.data() + 8), 3u) << c.what;
    }
    EXPECT_TRUE(ports().empty());
    EXPECT_TRUE(logged(" unknown device 0x0003 speed 7")) << log_;
    EXPECT_TRUE(logged("E: protocol error")) << log_;
}

TEST_F(ClientDev, FiveStringsKeepFourAndReleasedDevicesAreGivenBack)
{
    mvsrv_server *s = server(1);
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
    const bytes reply = make_reply(1, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_FULL, 5));
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED) << log_;
    EXPECT_EQ(d->n_strings, 4u);
    EXPECT_EQ(d->strings[3].index, 4);
    EXPECT_TRUE(logged("number of string descriptors: 5")) << log_;

    // Released by the user while the reply travels: it goes back at once.
    sent(s);
    ASSERT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_OK);
    EXPECT_EQ(d->state, MVSRV_DEVICE_IDLE);
    EXPECT_EQ(d->port, 0u);
    ASSERT_EQ(sent(s).size(), NET_DISCONNECT_SIZE);
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_IDLE);
    EXPECT_EQ(sent(s).size(), NET_DISCONNECT_SIZE);
    EXPECT_TRUE(ports().empty());
}

TEST_F(ClientDev, PortChoice)
{
    mvsrv_server *a = server(1), *b = server(2);
    ASSERT_EQ(report(a, make_info(1, "A")), 0);
    ASSERT_EQ(report(b, make_info(1, "B")), 0);
    ASSERT_EQ(report(b, make_info(2, "C")), 0);
    ASSERT_EQ(report(b, make_info(3, "D")), 0);
    mvsrv_device_get(a, 1)->port = 1;
    mvsrv_device_get(b, 1)->port = 2;
    mvsrv_device_get(b, 2)->requested_port = 3;
    mvsrv_device *d = mvsrv_device_get(b, 3);
    EXPECT_EQ(mvsrv_device_pick_port(d, HCD_SPEED_HIGH), 4u);
    d->requested_port = 7;
    EXPECT_EQ(mvsrv_device_pick_port(d, HCD_SPEED_HIGH), 7u);
    EXPECT_EQ(mvsrv_device_pick_port(d, HCD_SPEED_SUPER), 0u);
    mvsrv_device_get(a, 1)->port = 0;
    mvsrv_device_get(b, 1)->port = 0;
    // get_by_port skips servers without a connection.
    mvsrv_device_get(b, 2)->port = 6;
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 6), mvsrv_device_get(b, 2));
    bufferevent_free(b->conn);
    b->conn = nullptr;
    EXPECT_EQ(mvsrv_device_get_by_port(&ctx_, 6), nullptr);
    mvsrv_device_get(b, 2)->port = 0;

    // A rule's port is enabled on the controller; a super-speed device lets it choose.
    mvsrv_server *c = server(3);
    ASSERT_EQ(report(c, make_info(1, "E")), 0);
    ASSERT_EQ(report(c, make_info(2, "F")), 0);
    mvsrv_device *e = mvsrv_device_get(c, 1), *f = mvsrv_device_get(c, 2);
    e->requested_port = 5;
    f->requested_port = 9;
    ASSERT_EQ(mvsrv_device_connect(e), MQUI_STATUS_OK);
    ASSERT_EQ(mvsrv_device_connect(f), MQUI_STATUS_OK);
    bytes reply = make_reply(1, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_LOW));
    ASSERT_EQ(recv_device_connect_reply(c, reply.data(), reply.size()), 0);
    reply = make_reply(2, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_SUPER));
    ASSERT_EQ(recv_device_connect_reply(c, reply.data(), reply.size()), 0);
    EXPECT_EQ(e->port, 5u);
    EXPECT_EQ(f->port, 1u);
    EXPECT_EQ(ports(), (std::vector<std::string>{"port 1 speed 4 bus 9 dev 3", "port 5 speed 1 bus 9 dev 2"}));
}

// ---- withdrawals and releases --------------------------------------------------------------

TEST_F(ClientDev, WithdrawnAndOfferedAgain)
{
    mvsrv_server *s = server(1);
    s->flags |= MVSRV_SERVER_F_AUTO;
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    const bytes reply = make_reply(1, CONNECT_OK, make_blob(Descriptors{}, HCD_SPEED_HIGH));
    ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
    ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
    sent(s);

    net_device_info gone = make_info(1);
    gone.shared = 0;
    ASSERT_EQ(report(s, gone), 0);
    EXPECT_TRUE(logged("-dev 0x0001 on 10.213.0.1:33000")) << log_;
    EXPECT_EQ(d->state, MVSRV_DEVICE_WAITING);
    EXPECT_EQ(d->port, 0u);
    EXPECT_EQ(d->info.available, 0u);
    EXPECT_TRUE(ports().empty());

    ASSERT_EQ(report(s, make_info(1)), 0);
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTING);
    EXPECT_EQ(sent(s).size(), 28u + 32u);

    // An idle record goes away with its device.
    ASSERT_EQ(report(s, make_info(2, "other")), 0);
    mvsrv_device_get(s, 2)->state = MVSRV_DEVICE_IDLE;
    gone.device_id = 2;
    ASSERT_EQ(report(s, gone), 0);
    EXPECT_EQ(mvsrv_device_get(s, 2), nullptr);
    EXPECT_TRUE(logged("ui notify 6: server 1 device 2")) << log_;
}

TEST_F(ClientDev, Releases)
{
    mvsrv_server *s = server(1);
    // A rule that describes the device exactly goes with the release; one
    // without serial or location stays.
    mvsrv_conf_device *exact = add_rule(s, CONF_DEVICE_AUTO);
    exact->vid = 0x1209;
    exact->pid = 0x0d01;
    exact->rev = 0x0100;
    exact->serial = "S1";
    ASSERT_EQ(report(s, make_info(1, "S1")), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTING);
    sent(s);
    EXPECT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_OK);
    EXPECT_EQ(d->state, MVSRV_DEVICE_IDLE);
    EXPECT_EQ(s->conf->devices, nullptr);
    bytes out = sent(s);
    ASSERT_EQ(out.size(), NET_DISCONNECT_SIZE);
    EXPECT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_ALREADY);
    EXPECT_EQ(mvsrv_device_disconnect(s, 9), MQUI_STATUS_FAILED);

    mvsrv_conf_device *loose = add_rule(s, CONF_DEVICE_AUTO);
    loose->vid = 0x1209;
    // The released request's answer first: one request in flight at a time.
    const bytes unavailable = make_reply(1, CONNECT_UNAVAILABLE);
    ASSERT_EQ(recv_device_connect_reply(s, unavailable.data(), unavailable.size()), 0);
    ASSERT_EQ(mvsrv_device_connect(d), MQUI_STATUS_OK);
    EXPECT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_OK);
    EXPECT_EQ(s->conf->devices, loose);

    // Waiting: with the server connected and the device offered, back to idle;
    // otherwise the record goes.
    d->state = MVSRV_DEVICE_WAITING;
    EXPECT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_OK);
    EXPECT_EQ(d->state, MVSRV_DEVICE_IDLE);
    d->state = MVSRV_DEVICE_WAITING;
    s->state = MVSRV_SERVER_ERROR;
    EXPECT_EQ(mvsrv_device_disconnect(s, 1), MQUI_STATUS_OK);
    EXPECT_EQ(mvsrv_device_get(s, 1), nullptr);
    EXPECT_TRUE(logged("ui notify 6: server 1 device 1")) << log_;
}

TEST_F(ClientDev, FeatureEchoes)
{
    mvsrv_server *s = server(1);
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    auto packet = [](std::vector<std::pair<uint32_t, uint32_t>> entries, size_t pad = 0, size_t cut = 0) {
        bytes p(12);
        rt::put_le32(p.data() + 8, 1);
        for (auto [type, size] : entries) {
            bytes e(std::max<size_t>(size, 8));
            rt::put_le32(e.data(), type);
            rt::put_le32(e.data() + 4, size);
            p.insert(p.end(), e.begin(), e.end());
        }
        p.resize(p.size() + pad - cut);
        net_packet_header_encode(PKT_DEVICE_FEATURES, uint32_t(p.size()), p.data());
        return p;
    };
    struct Case {
        const char *what;
        bytes pkt;
        int result;
        uint32_t accepted;
    };
    const Case cases[] = {
        {"nothing accepted", packet({}), 0, 0},
        {"iso cache", packet({{FEATURE_ISO_CACHE, 16}}), 0, 1},
        {"other entries passed over", packet({{2, 12}, {FEATURE_INTR_CACHE_OFF, 8}, {FEATURE_ISO_CACHE, 20}}), 0, 1},
        {"short iso entry", packet({{FEATURE_ISO_CACHE, 12}}), 1, 0},
        {"entry size below 8", packet({{2, 4}}), 1, 0},
        {"entry past the end", packet({{2, 9}}, 0, 1), 1, 0},
        {"trailing bytes without a header", packet({}, 5), 1, 0},
    };
    for (const Case &c : cases) {
        d->iso_caching_accepted = 0;
        EXPECT_EQ(recv_device_features(s, c.pkt.data(), c.pkt.size()), c.result) << c.what;
        EXPECT_EQ(d->iso_caching_accepted, c.accepted) << c.what;
    }
    EXPECT_TRUE(logged(" ISO caching device 0x0001 on 10.213.0.1:33000")) << log_;
    bytes unknown = packet({{FEATURE_ISO_CACHE, 16}});
    rt::put_le32(unknown.data() + 8, 0x44);
    EXPECT_EQ(recv_device_features(s, unknown.data(), unknown.size()), 0);
    EXPECT_TRUE(logged(" cannot connect device 0x0044 on 10.213.0.1:33000")) << log_;
}

TEST_F(ClientDev, FreeStringIndexFollowsTheServer)
{
    struct Case {
        const char *what;
        uint8_t manufacturer, product, serial, configuration, interface0, interface0_alt1;
        uint8_t index;
    };
    const Case cases[] = {
        {"serial 0, manufacturer 1, product 2", 1, 2, 0, 0, 0, 0, 3},
        {"configuration and interface strings count", 1, 2, 0, 3, 4, 0, 5},
        {"a later setting's string does not", 1, 2, 0, 0, 3, 4, 4},
        {"nothing used", 0, 0, 0, 0, 0, 0, 1},
    };
    mvsrv_server *s = server(1);
    ASSERT_EQ(report(s, make_info(1)), 0);
    mvsrv_device *d = mvsrv_device_get(s, 1);
    EXPECT_EQ(mvsrv_device_free_string_index(d), 0) << "nothing cached";
    for (const Case &c : cases) {
        Descriptors desc;
        desc.dev[14] = c.manufacturer;
        desc.dev[15] = c.product;
        desc.dev[16] = c.serial;
        desc.config[6] = c.configuration;
        desc.config[9 + 8] = c.interface0;
        const bytes alt1 = {9, 4, 0, 1, 0, 8, 6, 0x50, c.interface0_alt1};
        desc.config.insert(desc.config.end(), alt1.begin(), alt1.end());
        desc.config[2] = uint8_t(desc.config.size());
        d->state = MVSRV_DEVICE_CONNECTING;
        const bytes reply = make_reply(1, CONNECT_OK, make_blob(desc, HCD_SPEED_HIGH));
        ASSERT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
        ASSERT_EQ(d->state, MVSRV_DEVICE_CONNECTED) << c.what << log_;
        EXPECT_EQ(mvsrv_device_free_string_index(d), c.index) << c.what;
        mvsrv_device_unplug(d);
    }
}

} // namespace

// ---- device scripts, suspend and resume ------------------------------------------------

// A script that appends one line per run to its log: its arguments, its
// user and groups, and its open descriptors (the interpreter's own handle
// of the script left out) with their targets.
class ClientDevScript : public ClientDev {
protected:
    void SetUp() override
    {
        ClientDev::SetUp();
        dir_ = testbed::scratch_dir() + "/scripts-" + std::to_string(getpid());
        mkdir(dir_.c_str(), 0777);
        chmod(dir_.c_str(), 0777); // the script may run as another user
        script_ = dir_ + "/record.sh";
        write_script(script_, "#!/bin/sh\n"
                              "streams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
                              "ls -l /proc/self/fd > " + dir_ + "/fds\n"
                              "echo \"$* uid=$(id -u) groups=$(id -G) streams=$streams\" >> " + dir_ + "/log\n");
    }
    void TearDown() override
    {
        reap_all(5000);
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
        ClientDev::TearDown();
    }
    static void write_script(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        fputs(text.c_str(), f);
        fclose(f);
        chmod(path.c_str(), 0755);
    }
    // The script log's lines, waiting (event loop running) until there are n.
    std::vector<std::string> script_lines(size_t n, int timeout_ms = 10000)
    {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            lines.clear();
            std::ifstream in(dir_ + "/log");
            for (std::string l; std::getline(in, l);)
                lines.push_back(l);
            if (lines.size() >= n)
                break;
            timeval tv{0, 20000};
            event_base_loopexit(ctx_.base, &tv);
            event_base_dispatch(ctx_.base);
        } while (std::chrono::steady_clock::now() < end);
        return lines;
    }
    // Exit statuses of the children that ended within the time (the test's
    // only children are the scripts the daemon code started).
    std::vector<int> reap_all(int timeout_ms)
    {
        std::vector<int> codes;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            int st = 0;
            const pid_t p = waitpid(-1, &st, WNOHANG);
            if (p > 0) {
                codes.push_back(testbed::exit_code(st));
                continue;
            }
            if (p < 0 || std::chrono::steady_clock::now() >= end)
                break;
            usleep(10000);
        }
        return codes;
    }
    // A device attached as a connect reply attaches it, with the script set.
    mvsrv_device *attach(mvsrv_server *s, const char *user)
    {
        s->flags |= MVSRV_SERVER_F_AUTO;
        EXPECT_EQ(report(s, make_info(0x05)), 0);
        mvsrv_device *d = mvsrv_device_get(s, 0x05);
        snprintf(d->script_path, sizeof d->script_path, "%s", script_.c_str());
        snprintf(d->script_user, sizeof d->script_user, "%s", user);
        Descriptors desc;
        const bytes reply = make_reply(0x05, CONNECT_OK, make_blob(desc, HCD_SPEED_HIGH));
        EXPECT_EQ(recv_device_connect_reply(s, reply.data(), reply.size()), 0);
        sent(s);
        return d;
    }

    // Descriptors beyond the standard streams that the script's last run
    // handed on to a program it started ("" when none): the interpreter's
    // own handle of the script and the listing's directory left out.
    std::string script_fds()
    {
        std::ifstream in(dir_ + "/fds");
        std::string out;
        for (std::string l; std::getline(in, l);) {
            const size_t arrow = l.find(" -> ");
            if (arrow == std::string::npos)
                continue;
            const std::string target = l.substr(arrow + 4);
            const size_t sp = l.rfind(' ', arrow - 1);
            const std::string fd = l.substr(sp + 1, arrow - sp - 1);
            if (target == script_ || target.rfind("/proc/", 0) == 0 || fd == "0" || fd == "1" || fd == "2")
                continue;
            out += (out.empty() ? "" : " ") + l.substr(sp + 1, arrow - sp - 1) + ":" + target;
        }
        return out;
    }

    std::string dir_, script_;
};

TEST_F(ClientDevScript, PlugAndUnplugScriptsGetBusDeviceAndPort)
{
    struct Case {
        const char *user;
        std::string ids; // "uid=... groups=..."
    };
    std::string groups;
    if (FILE *p = popen("id -G", "r")) {
        char buf[256] = "";
        if (fgets(buf, sizeof buf, p))
            groups = std::string(buf, strcspn(buf, "\n"));
        pclose(p);
    }
    std::vector<Case> cases = {{"", "uid=" + std::to_string(getuid()) + " groups=" + groups}};
    if (geteuid() == 0)
        cases.push_back({"nobody", "uid=65534 groups=65534"});
    uint32_t sid = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("user '") + c.user + "'");
        unlink((dir_ + "/log").c_str());
        mvsrv_server *s = server(sid++);
        mvsrv_device *d = attach(s, c.user);
        ASSERT_EQ(d->port, 1u);
        EXPECT_EQ(d->plugged, 0u) << "not before the controller has addressed it";
        auto lines = script_lines(1);
        ASSERT_EQ(lines.size(), 1u) << log_;
        EXPECT_EQ(d->plugged, 1u);
        const std::string where = "9 " + std::to_string(d->devnum) + " 1";
        // Only the standard streams, all on /dev/null.
        const std::string streams = " streams=/dev/null /dev/null /dev/null";
        EXPECT_EQ(lines[0], "plug " + where + " " + c.ids + streams);
        EXPECT_EQ(script_fds(), "");
        std::string info = std::string(c.user) + (c.user[0] ? ":" : "") + script_ + " plug " + where;
        EXPECT_TRUE(logged(info)) << log_;

        mvsrv_device_unplug(d);
        lines = script_lines(2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "unplug " + where + " " + c.ids + streams);
        EXPECT_EQ(d->plugged, 0u);
        EXPECT_TRUE(ports().empty());
        // Without a "plug" run, no "unplug" either.
        mvsrv_device_unplug(d);
        EXPECT_EQ(script_lines(3, 300).size(), 2u);
        EXPECT_EQ(reap_all(5000), std::vector<int>({0, 0}));
        mvsrv_device_freeall(s);
    }
}

TEST_F(ClientDevScript, ScriptFailuresLeaveTheDaemonHealthy)
{
    const std::string pid_file = dir_ + "/sleeper.pid";
    write_script(dir_ + "/sleeper.sh", "#!/bin/sh\necho $$ > " + pid_file + ".tmp\nmv " + pid_file + ".tmp " +
                                           pid_file + "\nexec sleep 600\n");
    write_script(dir_ + "/not-a-program", "no interpreter line\n");
    chmod((dir_ + "/not-a-program").c_str(), 0755);
    struct Case {
        const char *what;
        std::string path, user;
        int exit_code; // -1: never ends
    };
    const Case cases[] = {
        {"no such user", script_, "no-such-user-here", 127},
        {"no such file", dir_ + "/missing.sh", "", 127},
        {"no such name on PATH", "no-such-script-anywhere", "", 127},
        {"not a program (never given to a shell)", dir_ + "/not-a-program", "", 127},
        {"never ends", dir_ + "/sleeper.sh", "", -1},
    };
    mvsrv_server *s = server(1);
    mvsrv_device *d = attach(s, "");
    ASSERT_EQ(script_lines(1).size(), 1u);
    ASSERT_EQ(reap_all(5000), std::vector<int>({0}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        snprintf(d->script_path, sizeof d->script_path, "%s", c.path.c_str());
        snprintf(d->script_user, sizeof d->script_user, "%s", c.user.c_str());
        const auto t0 = std::chrono::steady_clock::now();
        dev_run_script(d, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "the daemon does not wait";
        if (c.exit_code >= 0) {
            EXPECT_EQ(reap_all(5000), std::vector<int>({c.exit_code}));
        } else {
            pid_t pid = 0;
            for (int i = 0; i < 500 && !pid; i++) {
                std::ifstream in(pid_file);
                in >> pid;
                if (!pid)
                    usleep(10000);
            }
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(reap_all(200).empty()) << "still running";
            kill(pid, SIGTERM);
            EXPECT_EQ(reap_all(5000).size(), 1u);
        }
        // The script ran no further, and the device is as it was.
        EXPECT_EQ(script_lines(2, 100).size(), 1u);
        EXPECT_EQ(d->plugged, 1u);
        EXPECT_EQ(d->port, 1u);
        EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTED);
    }
}

TEST_F(ClientDevScript, SuspendAndResumeThroughTheKernelLink)
{
    mvsrv_server *s = server(1);
    mvsrv_device *d = attach(s, "");
    ASSERT_EQ(script_lines(1).size(), 1u);
    auto run_until = [&](auto cond) {
        for (int i = 0; i < 500 && !cond(); i++) {
            timeval tv{0, 20000};
            event_base_loopexit(ctx_.base, &tv);
            event_base_dispatch(ctx_.base);
        }
        return cond();
    };
    // Suspend: released on the server, the port stays.
    ASSERT_EQ(control().command("suspend 1"), 0);
    ASSERT_TRUE(run_until([&] { return d->suspended == 1; })) << log_;
    EXPECT_EQ(d->state, MVSRV_DEVICE_WAITING);
    bytes out = sent(s);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_EQ(rt::get_le32(out.data()), uint32_t(PKT_DEVICE_DISCONNECT));
    EXPECT_EQ(ports().size(), 1u);
    // While suspended a connect keeps it waiting.
    EXPECT_EQ(mvsrv_device_connect(d), MQUI_STATUS_BUSY);
    EXPECT_TRUE(sent(s).empty());
    // Resume: "unplug", off the port, asked for again.
    ASSERT_EQ(control().command("resume 1"), 0);
    ASSERT_TRUE(run_until([&] { return d->suspended == 0; })) << log_;
    auto lines = script_lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("unplug 9 2 1", 0), 0u) << lines[1];
    EXPECT_TRUE(ports().empty());
    EXPECT_EQ(d->state, MVSRV_DEVICE_CONNECTING);
    out = sent(s);
    ASSERT_EQ(out.size(), 28u + 32u);
    EXPECT_EQ(rt::get_le32(out.data()), uint32_t(PKT_DEVICE_FEATURES));
    EXPECT_EQ(rt::get_le32(out.data() + 28), uint32_t(PKT_DEVICE_CONNECT));
    // A suspend of a device nobody asked for only marks it.
    d->state = MVSRV_DEVICE_IDLE;
    mvsrv_device_suspend(d);
    EXPECT_EQ(d->suspended, 1u);
    EXPECT_EQ(d->state, MVSRV_DEVICE_IDLE);
    EXPECT_TRUE(sent(s).empty());
}
