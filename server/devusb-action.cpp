// Internal actions of the device layer (claim, unclaim, reset, detach,
// interface mask), queued from the main thread and run on the device thread
// in order with its requests; interface claiming and releasing; device
// features.
#include "server/devusb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/byteorder.h"
#include "runtime/check.h"
#include "server/devusb-int.h"
#include "server/srvglobals.h"

namespace devusb_impl {

// Releases each interface in claimed_mask, then, with give_back, attaches a kernel driver to those
// that have none bound; a reset passes false. The cached configuration is dropped too, so the next
// claim reads it again.
void unclaim_all_interfaces(dev_rec *d, bool give_back)
{
    for (unsigned i = 0; i < 32; i++) {
        if (!(d->claimed_mask & (1u << i))) continue;
        int r = libusb_release_interface(d->handle, int(i));
        if (r < 0) log_error(&usblgr, "unable to release interface #%d: %d", int(i), r);
        else log_debug(&usblgr, "release interface: #%d", int(i));
    }
    if (give_back) {
        for (unsigned i = 0; i < 32; i++) {
            if (!(d->claimed_mask & (1u << i))) continue;
            // A return of 0 means no driver is bound; NOT_FOUND from the attach means there is no
            // driver for the interface and is not logged.
            if (libusb_kernel_driver_active(d->handle, int(i)) == 0) {
                int r = libusb_attach_kernel_driver(d->handle, int(i));
                if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND)
                    log_warning(&usblgr, "cannot attach driver to interface #%d: %d", int(i), r);
            }
        }
    }
    d->claimed_mask = 0;
    if (d->active_config) libusb_free_config_descriptor(d->active_config);
    d->active_config = nullptr;
}

int claim_all_interfaces(dev_rec *d)
{
    // The configuration is read only when nothing is claimed or none is cached; a partly claimed
    // device keeps the cached one.
    if (d->claimed_mask == 0 || !d->active_config) {
        if (d->active_config) libusb_free_config_descriptor(d->active_config);
        d->active_config = nullptr;
        int r = libusb_get_active_config_descriptor(libusb_get_device(d->handle),
                                                    &d->active_config);
        // Unconfigured device: the first configuration's value is set, 1 when no descriptor was
        // read, and the configuration is read again.
        if (r == LIBUSB_ERROR_NOT_FOUND) {
            int value = d->pub.configs[0].config ? d->pub.configs[0].config->bConfigurationValue : 1;
            r = libusb_set_configuration(d->handle, value);
            if (r < 0) {
                log_debug(&usblgr, "set configuration: %d, errno=%d", r, errno);
                return r;
            }
            r = libusb_get_active_config_descriptor(libusb_get_device(d->handle),
                                                    &d->active_config);
        }
        if (r < 0) {
            log_error(&usblgr, "failed to get active configuration descriptor: %d,errno=%d",
                      r, errno);
            d->active_config = nullptr;
            // Every failure other than NO_DEVICE is reported as INVALID_PARAM.
            return r == LIBUSB_ERROR_NO_DEVICE ? r : LIBUSB_ERROR_INVALID_PARAM;
        }
    }
    log_debug(&usblgr, "current configuration index = %d",
              int(d->active_config->bConfigurationValue));
    // Alternate setting 0 gives the interface number. Interfaces already claimed or outside
    // shared_mask are skipped, so a second call claims only what is missing.
    for (int i = 0; i < d->active_config->bNumInterfaces; i++) {
        const libusb_interface &intf = d->active_config->interface[i];
        if (intf.num_altsetting < 1) continue;
        unsigned n = intf.altsetting[0].bInterfaceNumber;
        if ((d->claimed_mask >> (n % 32)) & 1) continue;
        if (!in_mask(d->shared_mask, n)) continue;
        // A failed detach other than NOT_FOUND is only logged; the claim below is still tried.
        if (libusb_kernel_driver_active(d->handle, int(n)) == 1) {
            int r = libusb_detach_kernel_driver(d->handle, int(n));
            if (r < 0 && r != LIBUSB_ERROR_NOT_FOUND)
                log_warning(&usblgr, "cannot detach driver from interface #%d: %d", int(n), r);
        }
        int r = libusb_claim_interface(d->handle, int(n));
        // Claiming is all or nothing: one failure releases every interface claimed so far and
        // gives them back to their drivers.
        if (r < 0) {
            log_error(&usblgr, "cannot claim interface #%d: %d", int(n), r);
            unclaim_all_interfaces(d, true);
            return r;
        }
        d->claimed_mask |= 1u << (n % 32);
        log_debug(&usblgr, "claim interface: #%d", int(n));
    }
    return 0;
}

// Each condition adds its bits on its own, so one device can collect several quirks.
uint32_t device_quirks(const dev_rec *d)
{
    uint16_t vid = d->pub.descriptor.idVendor, pid = d->pub.descriptor.idProduct;
    uint32_t q = 0;
    if (vid == 0x04cb && pid == 0x5011) q |= QUIRK_NO_PORT_RESET | QUIRK_BULK_TIMEOUT_128;
    if (vid == 0x2833 && pid == 0x0137) q |= QUIRK_BULK_TIMEOUT_1025;
    if ((vid == 0x0590 && pid == 0x005b) || vid == 0x04cb || pid == 0x5011) q |= QUIRK_SAME_CONFIG;
    if (vid == 0x072f && pid == 0x2200) q |= QUIRK_UNCONFIGURE_FIRST;
    return q;
}

// Searches every alternate setting of every interface and compares the whole endpoint address,
// direction bit included; -1 when there is no configuration or no match.
int interface_of_endpoint(const libusb_config_descriptor *c, uint8_t ep)
{
    if (!c) return -1;
    for (int i = 0; i < c->bNumInterfaces; i++) {
        const libusb_interface &intf = c->interface[i];
        for (int a = 0; a < intf.num_altsetting; a++) {
            const libusb_interface_descriptor &s = intf.altsetting[a];
            for (int e = 0; e < s.bNumEndpoints; e++)
                if (s.endpoint[e].bEndpointAddress == ep) return s.bInterfaceNumber;
        }
    }
    return -1;
}

bool interface_shared(const dev_rec *d, unsigned number)
{
    // -1 stands for the whole device, so every interface counts as shared.
    return d->shared_mask == -1 || in_mask(d->shared_mask, number);
}

void run_action(urb_rec *r, dev_rec *d)
{
    // Runs on the device thread. The branches are tested in order, so a record with several bits
    // runs only the first of them.
    uint32_t a = r->flags & DEV_ACTION_MASK;
    if (a & (DEV_ACTION_CLAIM | DEV_ACTION_UNCLAIM | DEV_ACTION_RESET | DEV_ACTION_DETACH)) {
        devusb_lock();
        urb_stop_caching_locked(d, r, -1);
        devusb_unlock();
    }
    if (a & DEV_ACTION_CLAIM) {
        claim_all_interfaces(d);
    } else if (a & DEV_ACTION_UNCLAIM) {
        unclaim_all_interfaces(d, true);
    } else if (a & DEV_ACTION_RESET) {
        // Order of a reset: cancel what was queued before it, drop pending data, release without
        // giving interfaces back, reset, then claim again with the current shared_mask.
        devusb_lock();
        cancel_device_before(r);
        devusb_unlock();
        mass_drop(d, -1);
        unclaim_all_interfaces(d, false);
        int e = libusb_reset_device(d->handle);
        if (e < 0) log_error(&usblgr, "cannot reset device: %d", e);
        log_debug(&usblgr, "synchronous reset, claiming interfaces");
        claim_all_interfaces(d);
    } else if (a & DEV_ACTION_DETACH) {
        devusb_lock();
        cancel_device_before(r);
        devusb_unlock();
    } else if (a & DEV_ACTION_SET_INTERFACES) {
        // The new mask is used only by a later claim; interfaces already claimed stay claimed.
        d->shared_mask = int32_t(r->action_arg);
    }
}

} // namespace devusb_impl

using namespace devusb_impl;

namespace {

// Actions that may be merged; SET_INTERFACES is not one of them, so it ends a run of foldable
// actions.
constexpr uint32_t FOLDABLE = DEV_ACTION_CLAIM | DEV_ACTION_UNCLAIM | DEV_ACTION_RESET | DEV_ACTION_DETACH;

// Appends action r to the device's queue. Claims, releases, resets and
// detaches that wait at the queue's end, with no request among them, are
// folded with it into what they amount to: a reset (which cancels what came
// before it and claims the interfaces) or else a detach, then the last
// claim or release when it changes what the reset left. The device never
// sees a request between them, so doing them once is doing them all; and a
// peer that takes and releases a device faster than the device resets
// leaves two actions waiting at most, not one per release.
void append_action_locked(urb_rec *r, dev_rec *d)
{
    const uint32_t a = r->flags & DEV_ACTION_MASK;
    if (!(a & FOLDABLE)) {
        queue_append_locked(r, d);
        return;
    }
    // Capacity 8: from a longer run only the last eight records are folded and the older ones stay
    // as they are.
    urb_rec *waiting[8];
    size_t n = 0;
    bool reset = false, detach = false;
    uint32_t last_claim = 0; // DEV_ACTION_CLAIM, DEV_ACTION_UNCLAIM or 0
    // From the end: the actions not started yet, until a request or
    // another kind of action. The queue holds few such (this keeps it so).
    for (urb_rec *q = TAILQ_LAST(&d->dev_queue, urb_list); q && n < std::size(waiting);
         q = TAILQ_PREV(q, urb_list, dev_link)) {
        const uint32_t qa = q->flags & DEV_ACTION_MASK;
        if (!is_action(q) || (q->flags & URB_F_SUBMITTED) || !(qa & FOLDABLE))
            break;
        waiting[n++] = q;
    }
    for (size_t i = n; i-- > 0;) { // oldest first
        const uint32_t qa = waiting[i]->flags & DEV_ACTION_MASK;
        reset |= (qa & DEV_ACTION_RESET) != 0;
        detach |= (qa & DEV_ACTION_DETACH) != 0;
        // A reset claims after itself, so it counts as a claim for last_claim.
        if (qa & (DEV_ACTION_CLAIM | DEV_ACTION_UNCLAIM | DEV_ACTION_RESET))
            last_claim = qa & DEV_ACTION_UNCLAIM ? DEV_ACTION_UNCLAIM : DEV_ACTION_CLAIM;
    }
    reset |= (a & DEV_ACTION_RESET) != 0;
    detach |= (a & DEV_ACTION_DETACH) != 0;
    if (a & (DEV_ACTION_CLAIM | DEV_ACTION_UNCLAIM | DEV_ACTION_RESET))
        last_claim = a & DEV_ACTION_UNCLAIM ? DEV_ACTION_UNCLAIM : DEV_ACTION_CLAIM;
    // What they amount to, in order.
    uint32_t folded[2];
    size_t m = 0;
    // Example: waiting CLAIM and UNCLAIM, r = RESET: one RESET remains. Waiting RESET, r =
    // UNCLAIM: RESET then UNCLAIM. Waiting DETACH and CLAIM, r = UNCLAIM: DETACH then UNCLAIM.
    if (reset) {
        // A detach is dropped next to a reset, since the reset in run_action also cancels the
        // requests queued before it.
        folded[m++] = DEV_ACTION_RESET;
        if (last_claim == DEV_ACTION_UNCLAIM)
            folded[m++] = DEV_ACTION_UNCLAIM;
    } else {
        if (detach)
            folded[m++] = DEV_ACTION_DETACH;
        if (last_claim)
            folded[m++] = last_claim;
    }
    // The records are reused in queue order: the waiting ones first, then r.
    urb_rec *records[std::size(waiting) + 1];
    size_t k = 0;
    for (size_t i = n; i-- > 0;)
        records[k++] = waiting[i];
    records[k++] = r;
    // The first m records get the folded actions and the rest are freed. Waiting records are
    // already queued, so only r is appended when kept; an unused r was never queued and is freed
    // without being unlinked.
    for (size_t i = 0; i < k; i++) {
        if (i < m) {
            records[i]->flags = folded[i];
            records[i]->action_arg = 0;
            if (records[i] == r)
                queue_append_locked(r, d);
        } else if (records[i] == r) {
            free_rec_locked(r);
        } else {
            unlink_free_locked(records[i]);
        }
    }
}

} // namespace

int dev_internal_action(dev *p, uint32_t action, uint32_t arg)
{
    RT_CHECK(p != nullptr);
    dev_rec *d = rec_of(p);
    // Allocated before the lock is taken; a device that is no longer alive or listed refuses the
    // record, which is then freed and -1 returned.
    urb_rec *r = alloc_rec(0);
    if (!r) {
        log_error(&usblgr, "no free memory");
        return -1;
    }
    r->flags = action & DEV_ACTION_MASK;
    r->action_arg = arg;
    r->pub.hdr.device_id = p->id;
    devusb_lock();
    bool ok = d->alive && d->listed;
    if (ok) {
        append_action_locked(r, d);
        wake_service_locked(d);
    }
    devusb_unlock();
    if (!ok) {
        free(r);
        return -1;
    }
    return 0;
}

int dev_claim(dev *d) { return dev_internal_action(d, DEV_ACTION_CLAIM, 0); }
int dev_unclaim(dev *d) { return dev_internal_action(d, DEV_ACTION_UNCLAIM, 0); }
int dev_reset(dev *d) { return dev_internal_action(d, DEV_ACTION_RESET, 0); }

// urb_detach_all_locked runs at once under the lock; the DETACH action then has the device thread
// cancel, in queue order, what was queued before it.
int dev_urb_detach_all(dev *p)
{
    RT_CHECK(p != nullptr);
    log_debug(&usblgr, "device 0x%x", p->id);
    devusb_lock();
    urb_detach_all_locked(rec_of(p));
    devusb_unlock();
    return dev_internal_action(p, DEV_ACTION_DETACH, 0);
}

int dev_set_sharing_interfaces(dev *p, int32_t mask)
{
    RT_CHECK(p != nullptr);
    log_debug(&usblgr, "device 0x%x: 0x%08x", p->id, uint32_t(mask));
    // The mask travels as its bits, so -1 reaches run_action unchanged.
    return dev_internal_action(p, DEV_ACTION_SET_INTERFACES, uint32_t(mask));
}

void dev_set_features(dev *p, const dev_features *f)
{
    RT_CHECK(p != nullptr && f != nullptr);
    devusb_lock();
    // Only a listed device takes the features; for any other the call does nothing.
    if (dev_rec *x = listed_device_locked(p->id)) {
        x->features = *f;
        // log_locked is used because the device lock is held here.
        if (f->iso_cache) log_locked(LOG_LEVEL_DEBUG, "enable device 0x%x ISO cache %u", p->id, f->iso_cache_time);
        else log_locked(LOG_LEVEL_DEBUG, "disable device 0x%x ISO cache", p->id);
        if (f->intr_cache_off) log_locked(LOG_LEVEL_DEBUG, "disable device 0x%x intr cache", p->id);
    }
    devusb_unlock();
}
