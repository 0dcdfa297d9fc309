#pragma once

#include <QByteArray>

// systemd's notification protocol (sd_notify(3)): one datagram of
// newline-separated KEY=VALUE assignments ("READY=1", "STATUS=...") sent to
// the AF_UNIX socket that NOTIFY_SOCKET names, by file system path (starting
// with '/') or, after a leading '@', by abstract name. Any other value, an
// empty one or none at all, leaves the notifier disabled: it opens nothing
// and sends nothing, as a hub started outside a notify service must.
//
// These few lines stand in for libsystemd so that the desktop program needs
// no library of the service manager it mostly runs without.
class ServiceNotifier {
public:
    explicit ServiceNotifier(const QByteArray &notifySocket);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    bool enabled() const { return fd_ >= 0; }
    // One datagram, never waiting; false when disabled or when the manager
    // did not take it (gone, or its queue full).
    bool send(const QByteArray &assignments) const;

private:
    int fd_ = -1;
    QByteArray address_; // a whole sockaddr_un, its length the length to pass
};
