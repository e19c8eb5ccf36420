// Asks an X11 window to close as a window manager does: a WM_PROTOCOLS
// client message carrying WM_DELETE_WINDOW. The client decides; nothing is
// destroyed from outside.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a window id from the command line into a close request and sends it to that window's
// client. Atom asks the server for the number behind a name, waiting for the reply, and main uses
// it for both atoms of the message. Exit status is 2 for wrong usage, 1 for a failed connection or
// request, and 0 once the server accepts the event, which does not mean the window has closed.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (reply == nullptr) return XCB_ATOM_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW-ID\n", argv[0]);
        return 2;
    }
    // Base 0 accepts decimal as well as hexadecimal ids with a 0x prefix.
    const auto window = xcb_window_t(std::strtoul(argv[1], nullptr, 0));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        std::fprintf(stderr, "cannot open the display\n");
        // A failed connection is still an object that has to be released.
        xcb_disconnect(connection);
        return 1;
    }
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom(connection, "WM_PROTOCOLS");
    event.data.data32[0] = Atom(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers to the client that created the window.
    xcb_void_cookie_t cookie = xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                      reinterpret_cast<const char*>(&event));
    // Waits for the server's answer; without it the program could not report a bad window id.
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    const int status = error == nullptr ? 0 : 1;
    if (error != nullptr) std::fprintf(stderr, "the close request failed (X error %d)\n", int(error->error_code));
    std::free(error);
    xcb_disconnect(connection);
    return status;
}
