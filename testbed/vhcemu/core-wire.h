// Binary frames of vhcemu's USB-core connection: the fast way for another
// process (usbemu's remote device model) to learn the enumerated devices and
// to make transfers on them. A control-socket connection switches to these
// frames after the line "binary" has been answered with "ok".
//
// Host byte order (both ends run on one machine). Every frame:
//   u32 len    bytes after this word (op included), at most CORE_MAX_FRAME
//   u32 op
//   op's words and bytes as below
//
// To vhcemu:
//   CORE_SUBMIT  tag, port (1-based), pipe (Linux encoding: bits 30-31 type
//                0 iso 1 int 2 control 3 bulk, bits 15-18 endpoint, bit 7 IN;
//                the device-address bits are filled in by vhcemu), flags (bit 0
//                short-not-ok; others passed on), length, iso_count,
//                timeout_ms (0 none, 0xFFFFFFFF vhcemu's default); then:
//                control: the 8 setup bytes, then for OUT (setup bit 7 clear)
//                `length` data bytes; iso: iso_count x {offset, length,
//                status} then for OUT `length` data bytes; bulk/interrupt OUT:
//                `length` data bytes; IN: nothing.
//   CORE_CANCEL  tag                    (the request completes as it will;
//                an unknown or finished tag is ignored)
//   CORE_RESET   tag, port              (reset, re-read the descriptors, put the
//                configuration and alternate settings back; then COMPLETE
//                with the tag: status 0, or -errno and the device is gone:
//                CORE_GONE follows)
//   CORE_SUSPEND port / CORE_RESUME port
// From vhcemu:
//   CORE_COMPLETE tag, status (0 or -errno), actual, iso_count, data_len,
//                seq (the request's number on the link, 0 for a reset);
//                iso_count x {offset in the buffer, actual length, status};
//                data_len bytes (IN data; iso IN: the whole buffer, each
//                packet at its offset)
//   CORE_DEVICE  port, speed, bus, dev, config (active value), desc_len,
//                n_configs; the device descriptor; n_configs x {u32 len,
//                bytes}; 3 x {u32 len, UTF-8 text}: manufacturer, product,
//                serial. Sent for every configured device when the
//                connection switches, and whenever a device is (re)configured.
//   CORE_GONE    port                   (the port was disabled; its requests
//                were completed with -ESHUTDOWN before)
#pragma once

#include <stdint.h>
#include <string.h>

namespace vhc {

enum : uint32_t {
    CORE_SUBMIT = 1,
    CORE_CANCEL = 2,
    CORE_RESET = 3,
    CORE_SUSPEND = 4,
    CORE_RESUME = 5,
    CORE_COMPLETE = 0x81,
    CORE_DEVICE = 0x82,
    CORE_GONE = 0x83,
};

constexpr uint32_t CORE_MAX_FRAME = 64u << 20;
constexpr uint32_t CORE_SUBMIT_WORDS = 8;      // op + 7
constexpr uint32_t CORE_COMPLETE_WORDS = 7;    // op + 6
constexpr uint32_t CORE_TIMEOUT_DEFAULT = 0xFFFFFFFFu;

inline uint32_t core_get32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void core_put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

} // namespace vhc
