// The kernel link to the virtual host controller "/dev/mvlink": its records,
// request codes and ioctls. Spoken by the client daemon and by whatever plays
// the controller; no daemon state here.
//
// Every word is a 32-bit integer in host byte order; records are packed, one
// word after the other, and are read and written with the helpers below.
#pragma once

#include <linux/ioctl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define HCD_LINK_PATH "/dev/mvlink"

// Request header, ahead of every request and every completion.
#define HCD_URB_HDR_SIZE 36u
#define HCD_ISO_DESC_SIZE 12u
#define HCD_PORT_SIZE 8u
#define HCD_DEV_ADDR_SIZE 16u

// Word offsets in the request header.
enum hcd_urb_hdr_word {
    HCD_HDR_TOTAL_LENGTH = 0,
    HCD_HDR_SEQ = 4,
    HCD_HDR_FUNCTION = 8,
    HCD_HDR_PORT = 12,
    HCD_HDR_PIPE = 16,
    HCD_HDR_FLAGS = 20,
    HCD_HDR_STATUS = 24,
    HCD_HDR_BUFFER_LENGTH = 28,
    HCD_HDR_ISO_COUNT = 32,
};

// Values of the header's function word.
enum hcd_urb_function {
    HCD_URB_SUBMIT = 0,
    HCD_URB_RESET = 1,
    HCD_URB_CANCEL = 2,
    HCD_URB_SUSPEND = 3,
    HCD_URB_RESUME = 4,
};

// Transfer type in bits 30-31 of the pipe word.
enum hcd_pipe_type {
    HCD_PIPE_ISOCHRONOUS = 0,
    HCD_PIPE_INTERRUPT = 1,
    HCD_PIPE_CONTROL = 2,
    HCD_PIPE_BULK = 3,
};

#define HCD_URB_SHORT_NOT_OK 0x1u

// Speed codes of an enabled port.
enum hcd_speed {
    HCD_SPEED_LOW = 1,
    HCD_SPEED_FULL = 2,
    HCD_SPEED_HIGH = 3,
    HCD_SPEED_SUPER = 4,
};

// The six requests on the link, type letter 'h'.
#define IOCTL_PORT_ENABLE _IOC(_IOC_READ | _IOC_WRITE, 'h', 0, HCD_PORT_SIZE)
#define IOCTL_PORT_DISABLE _IOC(_IOC_READ, 'h', 1, HCD_PORT_SIZE)
#define IOCTL_GET_URB_HDR _IOC(_IOC_WRITE, 'h', 2, HCD_URB_HDR_SIZE)
#define IOCTL_GET_URB_BUF _IOC(_IOC_READ | _IOC_WRITE, 'h', 3, 4)
#define IOCTL_COMPLETE _IOC(_IOC_READ, 'h', 4, 4)
#define IOCTL_GET_DEV_ADDR _IOC(_IOC_READ | _IOC_WRITE, 'h', 5, HCD_DEV_ADDR_SIZE)

#ifdef __cplusplus
extern "C++" {
inline uint32_t hcd_get_u32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void hcd_put_u32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

inline uint32_t hcd_pipe_type(uint32_t pipe)
{
    return pipe >> 30;
}

inline bool hcd_pipe_in(uint32_t pipe)
{
    return (pipe & 0x80u) != 0;
}

// Length of what follows the header of a request, computed from the header
// alone (the buffer IOCTL_GET_URB_BUF fills is the header plus this).
// Returns -1 when the length does not fit in 32 bits.
inline int64_t hcd_request_payload(const uint8_t *hdr)
{
    if (hcd_get_u32(hdr + HCD_HDR_FUNCTION) != HCD_URB_SUBMIT)
        return 0;
    const uint32_t pipe = hcd_get_u32(hdr + HCD_HDR_PIPE);
    const uint64_t len = hcd_get_u32(hdr + HCD_HDR_BUFFER_LENGTH);
    const uint64_t iso = uint64_t(hcd_get_u32(hdr + HCD_HDR_ISO_COUNT)) * HCD_ISO_DESC_SIZE;
    uint64_t payload = 0;
    switch (hcd_pipe_type(pipe)) {
    case HCD_PIPE_CONTROL:
        payload = len + 8;
        break;
    case HCD_PIPE_ISOCHRONOUS:
        payload = hcd_pipe_in(pipe) ? iso : iso + len;
        break;
    default:
        payload = hcd_pipe_in(pipe) ? 0 : len;
        break;
    }
    if (payload + HCD_URB_HDR_SIZE > 0xFFFFFFFFull)
        return -1;
    return int64_t(payload);
}
}
#endif
