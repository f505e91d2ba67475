#include "server/libusb.h"

#include <cerrno>
#include <event2/event.h>
#include <event2/thread.h>
#include <libusb.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>

#include "server/srvglobals.h"
#include "runtime/ilist.h"

namespace {

struct fd_node {
    fd_node *next;
    fd_node **prev_next;
    event *ev;
    int fd;
};

// Guards the node list and the running flag; never held with another lock
// but a logger's.
pthread_mutex_t lusb_mutex = PTHREAD_MUTEX_INITIALIZER;

event_base *base;
event *timer;
pthread_t thread;
bool running;
bool thread_started;
fd_node *nodes;

constexpr long WAKE_LIMIT_S = 2;

void lusb_event_cb(evutil_socket_t fd, short events, void *arg);

void lusb_add_cb(int fd, short poll_events, void *user)
{
    (void)user;
    short flags = EV_PERSIST;
    if (poll_events & POLLIN) flags |= EV_READ;
    if (poll_events & POLLOUT) flags |= EV_WRITE;
    if (!(flags & (EV_READ | EV_WRITE))) {
        log_warning(&usblgr, "unknown event 0x%x", unsigned(poll_events));
        return;
    }
    auto *n = new (std::nothrow) fd_node{};
    if (!n) {
        log_error(&usblgr, "no free memory");
        return;
    }
    n->fd = fd;
    n->ev = event_new(base, fd, flags, lusb_event_cb, nullptr);
    if (!n->ev) {
        log_error(&usblgr, "failed to create an event");
        delete n;
        return;
    }
    if (event_add(n->ev, nullptr) < 0) {
        log_error(&usblgr, "failed to add an event");
        event_free(n->ev);
        delete n;
        return;
    }
    pthread_mutex_lock(&lusb_mutex);
    ilist_push_front(&nodes, n);
    pthread_mutex_unlock(&lusb_mutex);
}

void lusb_remove_cb(int fd, void *user)
{
    (void)user;
    pthread_mutex_lock(&lusb_mutex);
    fd_node *n = nodes;
    while (n && n->fd != fd) n = n->next;
    if (n)
        ilist_unlink(n);
    pthread_mutex_unlock(&lusb_mutex);
    if (!n) {
        log_warning(&usblgr, "file descriptor %d was not found", fd);
        return;
    }
    if (event_del(n->ev) < 0) log_error(&usblgr, "failed to delete an event");
    event_free(n->ev);
    delete n;
}

void lusb_event_cb(evutil_socket_t fd, short events, void *arg)
{
    (void)fd;
    (void)events;
    (void)arg;
    timeval zero = {0, 0};
    libusb_handle_events_timeout(nullptr, &zero);
    timeval next = {0, 0};
    timeval wait = {WAKE_LIMIT_S, 0};
    if (libusb_get_next_timeout(nullptr, &next) == 1 &&
        (next.tv_sec < WAKE_LIMIT_S))
        wait = next;
    if (event_add(timer, &wait) < 0) log_error(&usblgr, "failed to add an event");
    pthread_mutex_lock(&lusb_mutex);
    bool stop = !running;
    pthread_mutex_unlock(&lusb_mutex);
    if (stop) event_base_loopbreak(base);
}

void *lusb_thread_main(void *)
{
    event_active(timer, EV_TIMEOUT, 0);
    event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY);
    return nullptr;
}

// With no thread running the base: stops libusb's descriptor notices and
// frees every descriptor event, the timer and the base.
void lusb_release_events()
{
    libusb_set_pollfd_notifiers(nullptr, nullptr, nullptr, nullptr);
    pthread_mutex_lock(&lusb_mutex);
    fd_node *list = nodes;
    nodes = nullptr;
    pthread_mutex_unlock(&lusb_mutex);
    while (list) {
        fd_node *n = list;
        list = n->next;
        event_free(n->ev);
        delete n;
    }
    event_free(timer);
    timer = nullptr;
    event_base_free(base);
    base = nullptr;
}

} // namespace

int lusb_run(void)
{
    pthread_mutex_lock(&lusb_mutex);
    bool already = running;
    pthread_mutex_unlock(&lusb_mutex);
    if (already) return 0;
    evthread_use_pthreads(); // device threads and this one wake each other
    // poll() rather than epoll: it watches any descriptor libusb hands out.
    if (event_config *cfg = event_config_new()) {
        event_config_avoid_method(cfg, "epoll");
        base = event_base_new_with_config(cfg);
        event_config_free(cfg);
    }
    if (!base) {
        log_error(&usblgr, "failed to create an event base");
        return 1;
    }
    timer = evtimer_new(base, lusb_event_cb, nullptr);
    if (!timer) {
        log_error(&usblgr, "failed to create a timer");
        event_base_free(base);
        base = nullptr;
        return 1;
    }
    pthread_mutex_lock(&lusb_mutex);
    running = true;
    pthread_mutex_unlock(&lusb_mutex);
    // Register the notifiers before the thread runs the base, so that no
    // poll descriptor is missed.
    libusb_set_pollfd_notifiers(nullptr, lusb_add_cb, lusb_remove_cb, nullptr);
    if (const libusb_pollfd **fds = libusb_get_pollfds(nullptr)) {
        for (int i = 0; fds[i]; i++) lusb_add_cb(fds[i]->fd, fds[i]->events, nullptr);
        libusb_free_pollfds(fds);
    }
    int r = srv_thread_create(&thread, lusb_thread_main, nullptr);
    if (r != 0) {
        log_error(&usblgr, "failed to create a thread");
        pthread_mutex_lock(&lusb_mutex);
        running = false;
        pthread_mutex_unlock(&lusb_mutex);
        lusb_release_events();
        return 1;
    }
    thread_started = true;
    return 0;
}

int lusb_stop(void)
{
    pthread_mutex_lock(&lusb_mutex);
    bool was = running;
    running = false;
    pthread_mutex_unlock(&lusb_mutex);
    if (!was || !thread_started) return 0;
    event_active(timer, EV_TIMEOUT, 0);
    int r = pthread_join(thread, nullptr);
    thread_started = false;
    lusb_release_events();
    return r;
}
