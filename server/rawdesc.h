// Raw configuration descriptors: the bytes of configuration descriptor N
// exactly as the device reported them, and a parser that turns such bytes
// into libusb's configuration structure by libusb's own rules.
#pragma once

#include <cstdint>
#include <libusb.h>

// On success *buffer is a newly allocated (malloc) copy of the whole
// configuration descriptor (wTotalLength bytes) and the count is returned;
// the caller frees it. A negative libusb error otherwise:
// LIBUSB_ERROR_NOT_FOUND for an index not below bNumConfigurations.
int libusb_get_raw_config_descriptor(libusb_device *dev, uint8_t config_index,
                                     unsigned char **buffer);

// Parses `length` bytes of a configuration descriptor. 0 and *config (to be
// released with libusb_free_config_descriptor), or a negative libusb error.
int libusb_raw_desc_to_config(libusb_device *dev, const unsigned char *buffer,
                              int length, libusb_config_descriptor **config);
