#pragma once

// A private X server for one test program: Xvfb on a display number it
// picks itself (-displayfd), so that parallel tests never collide. Started
// before the test's own application object, which then connects to it.

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class XServer {
public:
    // Empty display() when Xvfb could not be started within timeoutMs.
    explicit XServer(const char *screen, int timeoutMs = 10000)
    {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            const std::string fd = std::to_string(pipeFds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                     static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // Xvfb writes the display number and a newline once it accepts clients.
        QByteArray number;
        pollfd reader{pipeFds[0], POLLIN, 0};
        while (pid_ > 0 && !number.endsWith('\n') && ::poll(&reader, 1, timeoutMs) > 0) {
            char c;
            if (::read(pipeFds[0], &c, 1) != 1)
                break;
            number += c;
        }
        ::close(pipeFds[0]);
        if (number.endsWith('\n'))
            display_ = ":" + number.trimmed();
    }
    ~XServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    const QByteArray &display() const { return display_; }
    // Points Qt at this server (the xcb platform on its display), or says
    // why it cannot and returns false.
    bool useForQt() const
    {
        if (display_.isEmpty()) {
            std::fputs("FAIL: Xvfb did not start (scripts/ensure-deps.sh test installs it)\n", stderr);
            return false;
        }
        qputenv("DISPLAY", display_);
        qputenv("QT_QPA_PLATFORM", "xcb");
        return true;
    }

private:
    pid_t pid_ = -1;
    QByteArray display_;
};
