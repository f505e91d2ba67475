/*
 * Builds and reads the descriptor data that crosses the daemon link. write_desc turns a host
 * record into little-endian bytes by following a letter template, and
 * net_override_serial_descriptor builds a string descriptor from text. The net_blob_put_*
 * functions each append one section to a byte vector. net_blob_decode reads the sections back in
 * one fixed order: device descriptor, configurations, strings, speed. It takes only the sections
 * whose option bits are set, so a writer must append exactly those sections, in that order.
 */
#include "proto/desc.h"

#include <cstring>

#include "proto/wire.h"
#include "runtime/byteorder.h"

size_t write_desc(const char *tmpl, const void *src, size_t src_size, uint8_t *out, size_t out_size)
{
    const auto *s = static_cast<const uint8_t *>(src);
    // in walks src and o walks out. The two drift apart only when a 'w' skips an alignment byte;
    // with DEVICE_DESCRIPTOR_TEMPLATE every 'w' already starts even, so both reach 18.
    size_t in = 0, o = 0;
    for (const char *t = tmpl; *t; t++) {
        if (*t == 'b') {
            if (in + 1 > src_size || o + 1 > out_size)
                return 0;
            out[o++] = s[in++];
        } else if (*t == 'w') {
            in += in & 1;
            if (in + 2 > src_size || o + 2 > out_size)
                return 0;
            uint16_t v;
            std::memcpy(&v, s + in, 2);
            rt::put_le16(out + o, v);
            in += 2;
            o += 2;
        }
    }
    return o;
}

size_t net_override_serial_descriptor(std::string_view serial, uint8_t out[256])
{
    const size_t n = std::min(serial.size(), OVERRIDE_SERIAL_MAX);
    // Example: "AB" gives {6, 3, 'A', 0, 'B', 0} and returns 6. The cap of 126 keeps bLength at
    // most 254, so it fits one byte and the 256-byte buffer.
    out[0] = uint8_t(2 + 2 * n);
    out[1] = 3;
    for (size_t i = 0; i < n; i++) {
        out[2 + 2 * i] = uint8_t(serial[i]);
        out[3 + 2 * i] = 0;
    }
    return out[0];
}

void net_blob_put_device_descriptor(std::vector<uint8_t> &blob, const uint8_t desc[DEVICE_DESCRIPTOR_SIZE])
{
    blob.insert(blob.end(), desc, desc + DEVICE_DESCRIPTOR_SIZE);
}

void net_blob_put_configs(std::vector<uint8_t> &blob, std::span<const std::span<const uint8_t>> configs)
{
    blob.push_back(uint8_t(configs.size()));
    for (auto c : configs) {
        uint8_t len[2];
        rt::put_le16(len, uint16_t(c.size()));
        blob.insert(blob.end(), len, len + 2);
        blob.insert(blob.end(), c.begin(), c.end());
    }
}

void net_blob_put_strings(std::vector<uint8_t> &blob, std::span<const net_blob_string> strings)
{
    blob.push_back(uint8_t(strings.size()));
    for (const auto &s : strings) {
        // The entry length is bLength + 3, covering index and LANGID. A 10-byte descriptor gives
        // length 13, so the whole entry takes 15 bytes.
        const size_t l = s.desc[0];
        uint8_t head[5];
        rt::put_le16(head, uint16_t(l + 3));
        head[2] = s.index;
        rt::put_le16(head + 3, s.langid);
        blob.insert(blob.end(), head, head + 5);
        blob.insert(blob.end(), s.desc, s.desc + l);
    }
}

void net_blob_put_speed(std::vector<uint8_t> &blob, uint32_t speed)
{
    uint8_t b[4];
    rt::put_le32(b, speed);
    blob.insert(blob.end(), b, b + 4);
}

bool net_blob_decode(std::span<const uint8_t> b, uint32_t options, net_blob *out)
{
    *out = net_blob{};
    size_t at = 0;
    auto left = [&] { return b.size() - at; };
    if (options & OPT_DEVICE_DESCRIPTOR) {
        if (left() < DEVICE_DESCRIPTOR_SIZE)
            return false;
        out->device_descriptor.assign(b.data(), b.data() + DEVICE_DESCRIPTOR_SIZE);
        at += DEVICE_DESCRIPTOR_SIZE;
    }
    if (options & OPT_CONFIG_DESCRIPTORS) {
        if (left() < 1)
            return false;
        const unsigned n = b[at++];
        for (unsigned i = 0; i < n; i++) {
            if (left() < 2)
                return false;
            const size_t l = rt::get_le16(b.data() + at);
            at += 2;
            if (left() < l)
                return false;
            out->configs.emplace_back(b.data() + at, b.data() + at + l);
            at += l;
        }
    }
    if (options & OPT_STRING_DESCRIPTORS) {
        if (left() < 1)
            return false;
        const unsigned n = b[at++];
        for (unsigned i = 0; i < n; i++) {
            // u16 entry length (index, LANGID and descriptor: bLength + 3).
            if (left() < 5)
                return false;
            const size_t entry = rt::get_le16(b.data() + at);
            // left() is at least 5 here, so left() - 2 cannot wrap. entry >= 3 keeps the
            // descriptor range, from at + 5 to at + 2 + entry, from running backwards.
            if (entry < 3 || left() - 2 < entry)
                return false;
            net_blob::string_entry s;
            s.index = b[at + 2];
            s.langid = rt::get_le16(b.data() + at + 3);
            s.desc.assign(b.data() + at + 5, b.data() + at + 2 + entry);
            out->strings.push_back(std::move(s));
            at += 2 + entry;
        }
    }
    if (options & OPT_DEVICE_SPEED) {
        if (left() < 4)
            return false;
        out->speed = rt::get_le32(b.data() + at);
        at += 4;
    }
    // Bytes after the last section asked for are not checked.
    return true;
}
