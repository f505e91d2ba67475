// GTK inside a libevent loop, shared by server-gui and client-gui.
//
// The window's events are served from the program's libevent loop in two
// ways: a pump every 100 ms runs whatever GTK has pending, and the GLib main
// context's own descriptors and next time-out are watched by libevent events,
// so that a source is dispatched as soon as it is ready (an X event, an
// accessibility request on D-Bus, an idle redraw) instead of at the next tick.
#ifndef TESSAR_GUI_PUMP_H
#define TESSAR_GUI_PUMP_H

struct event_base;

// Starts both on base (after gtk_init) and runs one pump at once. 0, or -1
// when the events cannot be created.
int gui_pump_start(event_base *base);

// Looks at the context at once: after a change to GTK made outside a GLib
// dispatch (an answer of the daemon shown), so that the redraw it queued is
// not left for the next pump.
void gui_pump_kick();

// Stops both and frees their events (before base is freed).
void gui_pump_stop();

#endif
