// Peers that vanish without a word (host gone, cable pulled: neither a FIN
// nor a reset ever comes), against the built hub. The vanishing clients
// connect from a network namespace the test makes, joined to this one by a
// veth pair; the namespace then gives up its address, so whatever the hub
// sends there is dropped without a reply. Each such peer must be released
// within two minutes, whether its connection was idle (keepalive finds it)
// or had data in flight (the user timeout does), while the clients that stay
// keep receiving every chunk, the idle ones through the keepalive probes
// they answer. A machine that cannot make such a namespace (no root or no
// CAP_SYS_ADMIN, a chroot) skips the case and says which step it refuses.

#include "HubChecks.h"
#include "SockDiagQuery.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qint64 kReleaseLimitMs = 120000;
constexpr int kTickMs = 200;
constexpr int kSampleMs = 100;
// Longest a staying client may wait for a chunk: the hub must never wait on
// a peer that is gone.
constexpr qint64 kMaxRelayLagMs = 5000;
constexpr int kStepTimeoutMs = 10000;
constexpr int kStayingClients = 2; // the first one talks
constexpr int kTcpEstablished = 1;

QString ipBinary()
{
    const QString found = QStandardPaths::findExecutable(QStringLiteral("ip"));
    if (!found.isEmpty())
        return found;
    return QStandardPaths::findExecutable(QStringLiteral("ip"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
}

// Empty when `ip arguments` succeeded; otherwise the command and its output.
QByteArray runIp(const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(ipBinary(), arguments);
    const QByteArray command = "ip " + arguments.join(' ').toLocal8Bit();
    if (!process.waitForFinished(kStepTimeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return command + ": did not finish";
    }
    const QByteArray output = process.readAll().trimmed();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return command + ": " + (output.isEmpty() ? QByteArray("failed") : output);
    return {};
}

// Why this machine cannot give the test its namespace, or empty when it can.
// `ip netns add` and every `ip -n` need more than root: a new network and
// mount namespace, the root directory turned into a slave mount (so that
// nothing mounted for the namespace leaks back), and a sysfs of the new
// network namespace over /sys. A child tries exactly that and exits, so
// nothing it changes outlives it. Where / is no mount point of its own, as
// in a chroot, or where the privilege is missing (a container without
// CAP_SYS_ADMIN), that fails at a known step: a limit of the machine, not of
// the hub.
QByteArray namespaceRefusal()
{
    if (::access("/proc/self/ns/net", R_OK) != 0)
        return "no /proc/self/ns/net (is /proc mounted?): " + QByteArray(strerror(errno));
    enum Step : int { kDone, kNetwork, kMounts, kSlaveRoot, kSysfs };
    struct Outcome {
        int step = kDone;
        int error = 0;
    };
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {}; // no probe: the set-up itself will say what fails
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return {};
    }
    if (child == 0) {
        // Only system calls from here on: the parent may have threads.
        Outcome outcome;
        if (::unshare(CLONE_NEWNET) != 0) {
            outcome = {kNetwork, errno};
        } else if (::unshare(CLONE_NEWNS) != 0) {
            outcome = {kMounts, errno};
        } else if (::mount("", "/", "none", MS_SLAVE | MS_REC, nullptr) != 0) {
            outcome = {kSlaveRoot, errno};
        } else {
            // As ip does: a sysfs that cannot be taken away is covered, read
            // only if it was.
            unsigned long flags = 0;
            struct statvfs old;
            if (::umount2("/sys", MNT_DETACH) != 0 && ::statvfs("/sys", &old) == 0 && (old.f_flag & ST_RDONLY))
                flags = MS_RDONLY;
            if (::mount("trelvana-probe", "/sys", "sysfs", flags, nullptr) != 0)
                outcome = {kSysfs, errno};
        }
        (void)!::write(report[1], &outcome, sizeof outcome);
        ::_exit(0);
    }
    ::close(report[1]);
    Outcome outcome;
    const ssize_t n = ::read(report[0], &outcome, sizeof outcome);
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (n != ssize_t(sizeof outcome))
        return {};
    const QByteArray why = strerror(outcome.error);
    switch (outcome.step) {
    case kNetwork:
        return "cannot make a network namespace (unshare CLONE_NEWNET: " + why + "; no CAP_SYS_ADMIN?)";
    case kMounts:
        return "cannot make a mount namespace, which ip needs to enter a network namespace (unshare CLONE_NEWNS: "
               + why + ")";
    case kSlaveRoot:
        return "cannot make / a slave mount, as `ip -n` must (\"mount --make-rslave /\": " + why
               + "): / is no mount point here, as in a chroot";
    case kSysfs:
        return "cannot mount a sysfs for a new network namespace, as `ip -n` must (" + why + ")";
    default:
        return {};
    }
}

// Whether `ip` failed for want of what namespaceRefusal() probes (should the
// probe have passed and ip still hit it), rather than over its arguments or
// a link left behind: its messages for the mount steps and for a missing
// privilege.
bool refusedByMachine(const QByteArray &failure)
{
    static const char *const kMachineLimits[] = {
        "Operation not permitted", "Permission denied", "mount --make-rslave", "mount --make-shared",
        "mount --bind",            "mount of /sys",
    };
    return std::any_of(std::begin(kMachineLimits), std::end(kMachineLimits),
                       [&](const char *limit) { return failure.contains(limit); });
}

// A network namespace of this run joined to the test's own by a veth pair
// with a /30 of its own; gone again, links and all, when this goes.
class VethNamespace {
public:
    VethNamespace()
    {
        const qint64 pid = QCoreApplication::applicationPid();
        name_ = QStringLiteral("trelvana-vanish-%1").arg(pid);
        outerDevice_ = QStringLiteral("tvp%1a").arg(pid); // within IFNAMSIZ for any pid
        innerDevice_ = QStringLiteral("tvp%1b").arg(pid);
        const QString net = QStringLiteral("10.77.%1.").arg((pid >> 6) & 0xff);
        const qint64 base = (pid & 0x3f) << 2;
        outerText_ = net + QString::number(base + 1);
        innerText_ = net + QString::number(base + 2);
        inet_pton(AF_INET, outerText_.toLatin1().constData(), &outer_);

        removeLinks(); // left by a killed run that had this pid
        const QList<QStringList> steps{
            {"netns", "add", name_},
            {"link", "add", outerDevice_, "address", kOuterMac, "type", "veth", "peer", "name", innerDevice_,
             "address", kInnerMac, "netns", name_},
            {"addr", "add", outerText_ + "/30", "dev", outerDevice_},
            {"link", "set", outerDevice_, "up"},
            // The hub's side never has to ask for the namespace's address:
            // a failed ARP would reach the hub as "host unreachable", and the
            // departure must stay silent.
            {"neigh", "replace", innerText_, "lladdr", kInnerMac, "dev", outerDevice_, "nud", "permanent"},
            {"-n", name_, "addr", "add", innerText_ + "/30", "dev", innerDevice_},
            {"-n", name_, "link", "set", innerDevice_, "up"},
        };
        for (const QStringList &step : steps) {
            failure_ = runIp(step);
            if (!failure_.isEmpty())
                return;
        }
        namespaceFd_ = ::open(("/run/netns/" + name_).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        homeFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (namespaceFd_ < 0 || homeFd_ < 0)
            failure_ = "cannot open the namespaces: " + QByteArray(strerror(errno));
    }
    ~VethNamespace()
    {
        if (namespaceFd_ >= 0)
            ::close(namespaceFd_);
        if (homeFd_ >= 0)
            ::close(homeFd_);
        removeLinks();
    }
    VethNamespace(const VethNamespace &) = delete;
    VethNamespace &operator=(const VethNamespace &) = delete;

    const QByteArray &failure() const { return failure_; }
    QString outerAddress() const { return outerText_; }
    in_addr outer() const { return outer_; }

    // A TCP socket that lives in the namespace. Only this thread enters it,
    // and only for the socket() call: a socket stays in the namespace it was
    // made in.
    int socketInside() const
    {
        if (setns(namespaceFd_, CLONE_NEWNET) != 0)
            return -1;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int error = errno;
        if (setns(homeFd_, CLONE_NEWNET) != 0)
            qFatal("cannot return to the test's own network namespace: %s", strerror(errno));
        errno = error;
        return fd;
    }

    // The namespace forgets its address. What still reaches it is not for
    // it, and as it does not route, it drops that without a reply: no reset,
    // no ICMP. It has no route left either, so its own sockets cannot send.
    QByteArray vanish() { return runIp({"-n", name_, "addr", "flush", "dev", innerDevice_}); }

private:
    static constexpr const char *kOuterMac = "02:74:76:70:00:01";
    static constexpr const char *kInnerMac = "02:74:76:70:00:02";

    void removeLinks()
    {
        runIp({"link", "del", outerDevice_}); // takes the namespace's end too
        runIp({"netns", "del", name_});
    }

    QString name_, outerDevice_, innerDevice_, outerText_, innerText_;
    in_addr outer_{};
    int namespaceFd_ = -1;
    int homeFd_ = -1;
    QByteArray failure_;
};

// One TCP client driven by the test's loop.
struct Client {
    int fd = -1;
    QByteArray stream;
    bool ended = false;
    int error = 0; // errno of what ended it; 0 for an orderly end

    explicit Client(int socket) : fd(socket) {}
    ~Client()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void drain()
    {
        char buffer[64 * 1024];
        while (!ended) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                stream.append(buffer, n);
            } else if (n == 0) {
                ended = true;
            } else if (errno != EINTR) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    ended = true;
                    error = errno;
                }
                return;
            }
        }
    }
    bool send(QByteArrayView data)
    {
        const QDeadlineTimer deadline(kStepTimeoutMs);
        while (!data.isEmpty() && !ended && !deadline.hasExpired()) {
            const ssize_t n = ::send(fd, data.data(), std::size_t(data.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data = data.sliced(n);
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return false;
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, int(std::min<qint64>(100, deadline.remainingTime())));
        }
        return data.isEmpty();
    }
    sockaddr_in local() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
        return address;
    }
    in_addr localAddress() const { return local().sin_addr; }
    quint16 localPort() const { return ntohs(local().sin_port); }
};

// Connects `fd` (non-blocking) to address:port; null when that fails.
std::unique_ptr<Client> connectClient(int fd, in_addr address, quint16 port)
{
    if (fd < 0)
        return {};
    auto client = std::make_unique<Client>(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr = address;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS)
            return {};
        pollfd done{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (::poll(&done, 1, kStepTimeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0
            || error != 0)
            return {};
    }
    return client;
}

// Waits at most waitMs for any of the clients to have something, and reads
// whatever they have.
void pump(const std::vector<Client *> &clients, int waitMs)
{
    std::vector<pollfd> fds;
    for (const Client *client : clients)
        fds.push_back({client->ended ? -1 : client->fd, POLLIN, 0});
    if (::poll(fds.data(), nfds_t(fds.size()), waitMs) <= 0)
        return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents != 0)
            clients[i]->drain();
    }
}

bool pumpUntil(const std::vector<Client *> &clients, const std::function<bool()> &pred)
{
    const QDeadlineTimer deadline(kStepTimeoutMs);
    while (!pred() && !deadline.hasExpired())
        pump(clients, 10);
    return pred();
}

// The hub's end of one connection as the kernel sees it, asked for by its
// addresses (sock_diag): absent once TCP has given the connection up.
struct KernelSocket {
    bool found = false;
    int state = 0;
    qint64 unacknowledged = 0; // sent or queued, not yet acknowledged
    quint64 inode = 0;         // 0 until the hub has accepted it
};

KernelSocket hubSocket(in_addr local, quint16 localPort, in_addr remote, quint16 remotePort)
{
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return {};
    const timeval patience{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    SockDiagQuery query = tcpSockDiagQuery(~0u);
    query.request.id.idiag_src[0] = local.s_addr;
    query.request.id.idiag_sport = htons(localPort);
    query.request.id.idiag_dst[0] = remote.s_addr;
    query.request.id.idiag_dport = htons(remotePort);
    query.request.id.idiag_cookie[0] = query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    KernelSocket socket;
    alignas(nlmsghdr) char reply[8192];
    if (::send(fd, &query, sizeof query, 0) == ssize_t(sizeof query)) {
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        // Anything else is an error message: ENOENT when there is no such socket.
        if (n > 0 && NLMSG_OK(header, std::uint32_t(n)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto *found = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
            socket.found = true;
            socket.state = found->idiag_state;
            socket.unacknowledged = found->idiag_wqueue;
            socket.inode = found->idiag_inode;
        }
    }
    ::close(fd);
    return socket;
}

bool holdsSocket(qint64 pid, quint64 inode)
{
    const QByteArray wanted = "socket:[" + QByteArray::number(inode) + "]";
    const QString directory = QStringLiteral("/proc/%1/fd/").arg(pid);
    DIR *listing = opendir(directory.toLocal8Bit().constData());
    if (!listing)
        return false;
    bool held = false;
    while (const dirent *entry = readdir(listing)) {
        char target[64];
        const ssize_t n = readlink((directory + QString::fromLatin1(entry->d_name)).toLocal8Bit().constData(), target,
                                   sizeof target);
        if (n > 0 && QByteArrayView(target, n) == wanted) {
            held = true;
            break;
        }
    }
    closedir(listing);
    return held;
}

QByteArray millis(qint64 ms)
{
    return ms < 0 ? QByteArray("not at all") : "after " + QByteArray::number(ms) + " ms";
}

struct Case {
    const char *name;
    bool traffic; // a staying client sends a chunk every kTickMs meanwhile
};

// Both run at once, each in a hub of its own: the hub relays every chunk to
// everyone, so a peer can only stay idle in a hub without traffic.
constexpr Case kCases[] = {
    {"idle", false},
    {"with traffic", true},
};

struct Room {
    Case which;
    std::unique_ptr<HubProcess> hub;
    std::vector<std::unique_ptr<Client>> staying;
    std::unique_ptr<Client> leaver;
    in_addr leaverAddress{};
    quint16 leaverPort = 0;
    quint64 leaverInode = 0;
    int baseline = 0;    // the hub's descriptors before the leaver came
    QByteArray expected; // what every staying client must receive
    // Where each chunk sent since the departure ends in `expected`, and
    // when it was sent; dropped once every staying client has it.
    std::deque<std::pair<qsizetype, qint64>> due;
    qint64 kernelGaveUpMs = -1;
    qint64 releasedMs = -1;
    qint64 mostUnacknowledged = 0;
    qint64 longestLagMs = 0;

    std::vector<Client *> stayingClients() const
    {
        std::vector<Client *> clients;
        for (const auto &client : staying)
            clients.push_back(client.get());
        return clients;
    }
    bool everyStayingHas(qsizetype bytes) const
    {
        return std::all_of(staying.begin(), staying.end(),
                           [&](const auto &client) { return client->stream.size() >= bytes; });
    }
};

} // namespace

class TestVanishedPeers : public QObject {
    Q_OBJECT
private slots:
    void releasedWithinTwoMinutes();
};

void TestVanishedPeers::releasedWithinTwoMinutes()
{
    if (geteuid() != 0)
        QSKIP("needs root: makes a network namespace and a veth pair");
    if (ipBinary().isEmpty())
        QSKIP("needs the ip command (iproute2)");

    const QByteArray refusal = namespaceRefusal();
    if (!refusal.isEmpty())
        QSKIP(("needs a network namespace, which this machine refuses: " + refusal).constData());

    VethNamespace network;
    if (refusedByMachine(network.failure()))
        QSKIP(("cannot make network namespaces here: " + network.failure()).constData());
    QVERIFY2(network.failure().isEmpty(), network.failure().constData());

    std::vector<std::unique_ptr<Room>> rooms;
    for (const Case &which : kCases) {
        auto room = std::make_unique<Room>();
        room->which = which;
        room->hub = std::make_unique<HubProcess>(
            QStringList{"--headless", "--port", "0", "--bind", network.outerAddress()});
        const quint16 port = room->hub->port();
        QVERIFY2(port != 0, room->hub->standardError().constData());
        const ProcessProbe probe(room->hub->pid());
        const int before = probe.descriptors();
        for (int i = 0; i < kStayingClients; ++i) {
            room->staying.push_back(
                connectClient(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0), network.outer(), port));
            QVERIFY(room->staying.back());
        }
        QVERIFY(pumpUntil(room->stayingClients(), [&] { return probe.descriptors() == before + kStayingClients; }));
        room->baseline = probe.descriptors();

        room->leaver = connectClient(network.socketInside(), network.outer(), port);
        QVERIFY2(room->leaver, strerror(errno));
        room->leaverPort = room->leaver->localPort();
        std::vector<Client *> everyone = room->stayingClients();
        everyone.push_back(room->leaver.get());

        // The way back works too: the leaver's chunk comes back to it.
        room->expected = QByteArray("hello from the namespace, ") + which.name;
        QVERIFY(room->leaver->send(room->expected));
        QVERIFY(pumpUntil(everyone, [&] {
            return std::all_of(everyone.begin(), everyone.end(),
                               [&](const Client *client) { return client->stream == room->expected; });
        }));
        room->leaverAddress = room->leaver->localAddress();
        const KernelSocket accepted = hubSocket(network.outer(), port, room->leaverAddress, room->leaverPort);
        QVERIFY(accepted.found && accepted.inode != 0);
        QVERIFY(holdsSocket(room->hub->pid(), accepted.inode));
        QCOMPARE(probe.descriptors(), room->baseline + 1);
        room->leaverInode = accepted.inode;
        rooms.push_back(std::move(room));
    }

    const QByteArray vanished = network.vanish();
    QVERIFY2(vanished.isEmpty(), vanished.constData());
    QElapsedTimer clock;
    clock.start();

    std::vector<Client *> staying;
    for (const auto &room : rooms)
        for (Client *client : room->stayingClients())
            staying.push_back(client);
    auto allReleased = [&] {
        return std::all_of(rooms.begin(), rooms.end(), [](const auto &room) { return room->releasedMs >= 0; });
    };
    qint64 nextTick = kTickMs;
    qint64 nextSample = 0;
    int tick = 0;
    while (!allReleased() && clock.elapsed() < kReleaseLimitMs) {
        pump(staying, 10);
        const qint64 now = clock.elapsed();
        for (const auto &room : rooms) {
            for (const auto &client : room->staying) {
                QVERIFY2(!client->ended, qPrintable(QStringLiteral("a staying client of the %1 hub was dropped: %2")
                                                        .arg(room->which.name, strerror(client->error))));
            }
        }
        if (now >= nextTick) {
            const QByteArray chunk = "tick " + QByteArray::number(++tick) + ';';
            for (const auto &room : rooms) {
                if (!room->which.traffic)
                    continue;
                QVERIFY(room->staying.front()->send(chunk));
                room->expected += chunk;
                room->due.emplace_back(room->expected.size(), now);
            }
            nextTick += kTickMs;
        }
        for (const auto &room : rooms) {
            while (!room->due.empty() && room->everyStayingHas(room->due.front().first))
                room->due.pop_front();
            if (room->due.empty())
                continue;
            const qint64 lag = now - room->due.front().second;
            room->longestLagMs = std::max(room->longestLagMs, lag);
            QVERIFY2(lag <= kMaxRelayLagMs, qPrintable(QStringLiteral("the %1 hub has not relayed a chunk for %2 ms")
                                                           .arg(room->which.name)
                                                           .arg(lag)));
        }
        if (now >= nextSample) {
            for (const auto &room : rooms) {
                if (room->releasedMs >= 0)
                    continue;
                const KernelSocket socket =
                    hubSocket(network.outer(), room->hub->port(), room->leaverAddress, room->leaverPort);
                if (socket.found && socket.state == kTcpEstablished)
                    room->mostUnacknowledged = std::max(room->mostUnacknowledged, socket.unacknowledged);
                else if (room->kernelGaveUpMs < 0)
                    room->kernelGaveUpMs = now;
                if (!holdsSocket(room->hub->pid(), room->leaverInode))
                    room->releasedMs = now;
            }
            nextSample += kSampleMs;
        }
    }

    for (const auto &room : rooms) {
        qInfo("%s: TCP gave up on the vanished peer %s, the hub released it %s; at most %lld bytes were "
              "unacknowledged to it; staying clients waited at most %lld ms for a chunk",
              room->which.name, millis(room->kernelGaveUpMs).constData(), millis(room->releasedMs).constData(),
              qlonglong(room->mostUnacknowledged), qlonglong(room->longestLagMs));
    }
    for (const auto &room : rooms) {
        QVERIFY2(room->releasedMs >= 0,
                 qPrintable(QStringLiteral("the %1 hub still holds the vanished peer after %2 ms")
                                .arg(room->which.name)
                                .arg(kReleaseLimitMs)));
        // What makes the case what it claims to be.
        if (room->which.traffic)
            QVERIFY2(room->mostUnacknowledged > 0, "the vanished peer never had data in flight");
        else
            QCOMPARE(room->mostUnacknowledged, 0);
    }

    for (const auto &room : rooms) {
        const QByteArray last = QByteArray("after, ") + room->which.name;
        QVERIFY(room->staying.front()->send(last));
        room->expected += last;
        QVERIFY(pumpUntil(staying, [&] { return room->everyStayingHas(room->expected.size()); }));
        for (const auto &client : room->staying)
            QVERIFY2(client->stream == room->expected, room->which.name);
        QCOMPARE(ProcessProbe(room->hub->pid()).descriptors(), room->baseline);
        const QByteArray problems = shutdownProblems(*room->hub);
        QVERIFY2(problems.isEmpty(), problems.constData());
    }
}

QTEST_GUILESS_MAIN(TestVanishedPeers)
#include "tst_vanishedpeers.moc"
