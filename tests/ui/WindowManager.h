#pragma once

// A window manager (openbox) on the test's private X server, for as long as
// this lives; ready once it has taken the display. Start it before the
// application whose windows it is to manage connects: started from inside a
// test, after that test's own application had connected, the test's windows
// were now and then never exposed.

#include "XTools.h"

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

class WindowManager {
public:
    // ready() is false when openbox did not take the display within timeoutMs.
    explicit WindowManager(const char *display, int timeoutMs = 10000)
    {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("DISPLAY", display, 1);
            ::execlp("openbox", "openbox", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            ready_ = runs(display);
            if (!ready_)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~WindowManager()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WindowManager(const WindowManager &) = delete;
    WindowManager &operator=(const WindowManager &) = delete;

    bool ready() const { return ready_; }

private:
    // A window's property as text, empty when it or the window is missing.
    static std::string property(xcb_connection_t *connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type)
    {
        xcb_get_property_reply_t *reply =
            xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, name, type, 0, 64), nullptr);
        std::string value;
        if (reply)
            value.assign(static_cast<const char *>(xcb_get_property_value(reply)),
                         size_t(xcb_get_property_value_length(reply)));
        std::free(reply);
        return value;
    }

    // As the root says, and the window it names still says: a manager that
    // quit leaves the root's property behind.
    static bool runs(const char *display)
    {
        xcb_connection_t *connection = xcb_connect(display, nullptr);
        bool found = false;
        if (!xcb_connection_has_error(connection)) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
            const std::string check =
                property(connection, root, internAtom(connection, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
            if (check.size() == sizeof(xcb_window_t)) {
                xcb_window_t window;
                std::memcpy(&window, check.data(), sizeof window);
                found = property(connection, window, internAtom(connection, "_NET_WM_NAME"),
                                 internAtom(connection, "UTF8_STRING")) == "Openbox";
            }
        }
        xcb_disconnect(connection);
        return found;
    }

    pid_t pid_ = -1;
    bool ready_ = false;
};
