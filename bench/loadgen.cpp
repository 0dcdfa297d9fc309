// trelvana_loadgen: drives a broadcast hub over loopback and measures it.
//
// Roles
//   receivers  N idle clients that only read. One of them ("R0") lives in the
//              controlling process; the other N-1 are spread over --procs
//              forked processes, each with its own epoll loop, so reading is
//              not bottlenecked on one core.
//   senders    S clients in the controlling process. They send fixed-size
//              messages, one send() per message, and drain whatever the hub
//              sends them (a hub may cut a client that does not read), but
//              nothing they receive is counted as a delivery.
//
// Counting
//   A delivery is one message arriving completely at one of the N receivers:
//   deliveries = S * count * N, whether or not the hub also echoes to the
//   sender. Hubs that echo and hubs that do not (--excludes-sender) are
//   therefore compared on the same figure. Completion is decided by bytes:
//   the hub may split or merge chunks, so message boundaries are not visible,
//   but every message is exactly --size bytes.
//
// Bytes on the wire
//   Setup traffic ("sync") consists only of '#' bytes; message bytes are
//   never '#' (nor '%', which would ask the hub for its history). A receiver
//   counts data bytes as bytes read minus '#' bytes, so a late sync chunk can
//   never be mistaken for data. Sender s fills its messages with the byte
//   '0' + (s % 79), which keeps captures legible: messages that merge in
//   the hub's reads make one long word, the hardest line to wrap. With
//   --text chat the one sender sends chat lines instead, words and spaces of
//   40 to 120 bytes from a fixed cycle; the receivers know the cycle, so
//   completion is still decided by bytes.
//
// Flow control (--window W)
//   At most W * S messages are in flight, counting a message as in flight
//   until the slowest receiver has all of it; senders take turns, so each has
//   W on average. Measuring against the slowest receiver, rather than one
//   designated receiver, keeps the figure independent of the order in which
//   a hub serves its clients: with a designated receiver, a hub that happens
//   to serve it first gets the next messages sooner and so reads them in
//   larger batches.
//
// Setup barrier
//   A TCP connect can complete on the client before the hub has accepted the
//   connection, and with a short listen backlog and SYN cookies it may never
//   be accepted at all. So connects are paced on the hub's accept queue, and
//   after all clients are connected sender 0 sends a one-byte sync chunk
//   every 250 ms until every receiver and every other sender has seen a '#'.
//   A client still without one 2.5 s after connecting is closed and
//   connected again. Only then does the measured run start.
//
// Every wait is bounded by --timeout; on expiry the tool reports what had
// arrived and exits 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr char kSync = '#';
constexpr int kGroups = 79;  // message byte values '0' .. '~'
constexpr int64_t kMs = 1000000;
constexpr int64_t kSyncEvery = 250 * kMs;
constexpr int64_t kGhostAfter = 2500 * kMs;
constexpr int64_t kConnectTimeout = 4000 * kMs;
constexpr size_t kReadBuf = 64 * 1024;

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

size_t count_sync(const unsigned char* p, size_t n) {
    size_t c = 0, i = 0;
#ifdef __SSE2__
    const __m128i k = _mm_set1_epi8(kSync);
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        c += size_t(__builtin_popcount(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k)))));
    }
#endif
    for (; i < n; ++i) c += p[i] == static_cast<unsigned char>(kSync);
    return c;
}

struct Opts {
    std::string host = "127.0.0.1";
    int port = 0;
    uint32_t receivers = 100;
    int procs = 0;  // 0: choose
    uint32_t senders = 1;
    uint32_t size = 64;
    bool chat = false;  // --text chat
    uint64_t count = 1000;
    uint32_t window = 8;
    bool excludes_sender = false;
    double timeout = 60;
    bool latency = false;
    double hold = -1;  // < 0: not in hold mode
    int hub_pid = 0;
    int connect_batch = 64;  // connects in flight at most; the accept queue usually limits first
};

[[noreturn]] void usage(const char* why, int code = 2) {
    std::fprintf(code ? stderr : stdout,
                 "%s%s"
                 "usage: trelvana_loadgen --port P [options]\n"
                 "  --host ADDR         hub address, 127.0.0.0/8 only (127.0.0.1)\n"
                 "  --receivers N       idle clients that only read; deliveries are counted here (100)\n"
                 "  --procs K           processes the receivers are spread over (cores/2, 1..4)\n"
                 "  --senders S         clients that send (1)\n"
                 "  --size B            bytes per message (64)\n"
                 "  --text KIND         fill: 'word' (one repeated byte, the default) or 'chat' (words and\n"
                 "                      spaces, 40..120 bytes a message, one sender; --size is ignored)\n"
                 "  --count M           messages per sender: S*M messages, S*M*N deliveries (1000)\n"
                 "  --window W          messages in flight per sender, until the slowest receiver has them (8)\n"
                 "  --excludes-sender   the hub does not echo to the sender (does not change what is counted)\n"
                 "  --timeout SEC       hard bound on the whole run; exit 1 if not all bytes arrived (60)\n"
                 "  --latency           one message at a time; time until all N receivers have it\n"
                 "  --hold SEC          connect N receivers, print 'connected N', stay idle SEC seconds\n"
                 "  --hub-pid PID       read the hub's CPU time and RSS from /proc\n"
                 "  --connect-batch C   connects in flight at most (64)\n"
                 "Prints one line 'result key=value ...' on stdout and a summary on stderr.\n",
                 code ? "trelvana_loadgen: " : "", code ? (std::string(why) + "\n").c_str() : "");
    std::exit(code);
}

Opts parse(int argc, char** argv) {
    Opts o;
    auto need = [&](int& i) -> const char* {
        if (i + 1 >= argc) usage("missing value");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--host") o.host = need(i);
        else if (a == "--port") o.port = std::atoi(need(i));
        else if (a == "--receivers") o.receivers = uint32_t(std::strtoul(need(i), nullptr, 10));
        else if (a == "--procs") o.procs = std::atoi(need(i));
        else if (a == "--senders") o.senders = uint32_t(std::strtoul(need(i), nullptr, 10));
        else if (a == "--size") o.size = uint32_t(std::strtoul(need(i), nullptr, 10));
        else if (a == "--text") {
            std::string kind = need(i);
            if (kind != "word" && kind != "chat") usage("--text is 'word' or 'chat'");
            o.chat = kind == "chat";
        }
        else if (a == "--count") o.count = std::strtoull(need(i), nullptr, 10);
        else if (a == "--window") o.window = uint32_t(std::strtoul(need(i), nullptr, 10));
        else if (a == "--excludes-sender") o.excludes_sender = true;
        else if (a == "--timeout") o.timeout = std::atof(need(i));
        else if (a == "--latency") o.latency = true;
        else if (a == "--hold") o.hold = std::atof(need(i));
        else if (a == "--hub-pid") o.hub_pid = std::atoi(need(i));
        else if (a == "--connect-batch") o.connect_batch = std::atoi(need(i));
        else if (a == "--help" || a == "-h") usage("", 0);
        else usage(("unknown option " + a).c_str());
    }
    if (o.port <= 0 || o.port > 65535) usage("--port is required");
    in_addr ia{};
    if (inet_pton(AF_INET, o.host.c_str(), &ia) != 1 || (ntohl(ia.s_addr) >> 24) != 127)
        usage("--host must be an IPv4 loopback address (127.0.0.0/8)");
    if (o.receivers < 1 || o.senders < 1 || o.size < 1 || o.window < 1 || o.count < 1)
        usage("--receivers, --senders, --size, --window and --count must be >= 1");
    if (o.timeout <= 0 || o.connect_batch < 1) usage("bad --timeout or --connect-batch");
    if (o.latency) o.senders = 1;
    if (o.chat && (o.senders != 1 || o.latency || o.hold >= 0))
        usage("--text chat is for throughput runs with one sender");
    if (o.procs <= 0) o.procs = int(std::clamp(sysconf(_SC_NPROCESSORS_ONLN) / 2, 1L, 4L));
    o.procs = int(std::min<uint64_t>(uint64_t(o.procs), o.receivers - 1));
    return o;
}

void raise_nofile() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

uint64_t fd_limit() {
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

// --- hub process figures (/proc) -------------------------------------------

double hub_cpu_s(int pid) {  // utime + stime, all threads
    if (pid <= 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char buf[2048];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');  // the command name may contain spaces
    if (!p) return -1;
    unsigned long ut = 0, st = 0;
    // fields after ')': state(3) ... utime(14) stime(15)
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return -1;
    return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

long hub_status_kb(int pid, const char* key) {
    if (pid <= 0) return -1;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = std::fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t kl = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, key, kl) && line[kl] == ':') v = std::strtol(line + kl + 1, nullptr, 10);
    std::fclose(f);
    return v;
}

// --- shared state between the controller and receiver processes ------------

enum Phase : uint32_t { kConnect = 0, kSyncing = 1, kRun = 2 };

// One per receiver process; that process is its only writer.
struct alignas(64) Slot {
    std::atomic<uint32_t> target{0};     // receivers this process hosts
    std::atomic<uint32_t> synced{0};     // ... that have seen a sync byte
    std::atomic<uint32_t> lost{0};       // ... closed by the hub during the run
    std::atomic<uint32_t> overrun{0};    // a receiver got more than was sent
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> data{0};       // data bytes received, all receivers
    std::atomic<uint64_t> extra{0};      // bytes beyond what was sent
    std::atomic<int64_t> min_ns{0};      // when min_msgs last grew
    std::atomic<uint64_t> min_msgs{0};   // messages every receiver here has in full
};

// Lives in one MAP_SHARED mapping created before fork(), so the pointer is
// valid in every process.
struct Shared {
    std::atomic<uint32_t> phase{kConnect};
    // Set by the controller before it sleeps on a closed window; the first
    // receiver process whose min_msgs grows clears it and wakes the
    // controller. (Store-then-load on both sides, sequentially consistent,
    // so one of them always sees the other.)
    std::atomic<uint32_t> waiting{0};
    Slot* slot = nullptr;  // [procs], right after this header
};

Shared* map_shared(int procs) {
    size_t bytes = sizeof(Slot) * (size_t(std::max(procs, 0)) + 1);
    void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) { std::perror("mmap"); std::exit(1); }
    static_assert(sizeof(Shared) <= sizeof(Slot));
    auto* sh = new (m) Shared;
    sh->slot = reinterpret_cast<Slot*>(static_cast<char*>(m) + sizeof(Slot));
    for (int i = 0; i < procs; ++i) new (&sh->slot[i]) Slot;
    return sh;
}

// What the senders send, and how many whole messages a count of data bytes
// holds. Equal messages (one byte repeated) may come from any number of
// senders; chat lines differ in length, so they come from one sender, which
// sends the cycle in order.
class Payload {
public:
    explicit Payload(const Opts& o) {
        if (!o.chat) {
            for (int g = 0; g < kGroups; ++g) cycle_.emplace_back(o.size, char('0' + g));
            ends_.push_back(o.size);
            return;
        }
        static const char* const kWords[] = {
            "the", "a", "hub", "is", "up", "again", "who", "has", "the", "log", "from", "this", "morning",
            "ok", "thanks", "I", "will", "look", "at", "it", "after", "lunch", "see", "you", "there", "no",
            "problem", "meeting", "moved", "to", "three", "o'clock", "can", "someone", "restart", "build",
            "server", "please", "done", "works", "for", "me", "now", "lol", "yes", "and", "then", "we",
            "ship", "on", "Friday", "coffee?", "brb", "back", "in", "five", "minutes", "great", "news,"};
        const size_t kLines = 97;  // prime, so that the cycle shows no short period
        uint32_t seed = 12345;
        auto next = [&] { seed = seed * 1103515245u + 12345u; return (seed >> 16) & 0x7fff; };
        uint64_t end = 0;
        for (size_t k = 0; k < kLines; ++k) {
            const size_t length = 40 + next() % 81;  // 40..120
            std::string line;
            while (line.size() < length) {
                if (!line.empty()) line += ' ';
                line += kWords[next() % (sizeof kWords / sizeof *kWords)];
            }
            line.resize(length);
            if (line.back() == ' ') line.back() = '.';
            cycle_.push_back(line);
            end += line.size();
            ends_.push_back(end);
        }
    }

    // Message m of sender s (both from 0).
    const std::string& message(uint32_t sender, uint64_t m) const {
        return ends_.size() == 1 ? cycle_[sender % kGroups] : cycle_[m % cycle_.size()];
    }
    // Data bytes of the first m messages.
    uint64_t bytes(uint64_t m) const {
        const uint64_t k = ends_.size();
        return m / k * ends_.back() + (m % k ? ends_[m % k - 1] : 0);
    }
    // Whole messages among the first b data bytes.
    uint64_t messages(uint64_t b) const {
        const uint64_t k = ends_.size(), whole = b / ends_.back();
        const uint64_t rest = b % ends_.back();
        return whole * k + uint64_t(std::upper_bound(ends_.begin(), ends_.end(), rest) - ends_.begin());
    }
    double mean_size() const { return double(ends_.back()) / double(ends_.size()); }

private:
    std::vector<std::string> cycle_;
    std::vector<uint64_t> ends_;  // ends_[k]: bytes of the cycle's first k + 1 messages
};

// How many messages *all* of a set of receivers have in full. A receiver is
// never more than `ahead` messages past the slowest one (the window sees to
// that), so a ring of per-message counters of that size is enough.
class Progress {
public:
    Progress(uint32_t receivers, uint64_t total, const Payload& payload, uint64_t ahead)
        : n_(receivers), total_(total), payload_(payload), ring_(ahead + 1), cnt_(ring_, 0) {}

    // A receiver went from `before` to `after` data bytes. True if min() grew.
    bool add(uint64_t before, uint64_t after) {
        uint64_t a = std::min(payload_.messages(before), total_), b = std::min(payload_.messages(after), total_);
        for (uint64_t j = a + 1; j <= b; ++j) {
            if (j - min_ > ring_) { overrun = true; continue; }
            ++cnt_[j % ring_];
        }
        bool grew = false;
        while (min_ < total_ && cnt_[(min_ + 1) % ring_] == n_) {
            cnt_[(min_ + 1) % ring_] = 0;
            ++min_;
            grew = true;
        }
        return grew;
    }
    uint64_t min() const { return min_; }
    bool overrun = false;

private:
    uint32_t n_;
    uint64_t total_;
    const Payload& payload_;
    uint64_t ring_;
    std::vector<uint32_t> cnt_;
    uint64_t min_ = 0;
};

// --- client connections -----------------------------------------------------

enum class St : uint8_t { Idle, Connecting, Up, Dead };

struct Conn {
    int fd = -1;
    St st = St::Idle;
    bool synced = false;
    bool want_out = false;   // EPOLLOUT armed (sender with unsent bytes)
    uint32_t attempts = 0;
    int64_t since = 0;       // when the current state was entered
    uint64_t data = 0;       // data bytes received
    uint64_t sent = 0;       // sender: messages handed to the socket (incl. partial)
    uint32_t off = 0;        // sender: bytes of the current message already sent (0 = none pending)
};

// The accept queue of the hub's listening socket, read with sock_diag (what
// `ss -lt` shows as Recv-Q / Send-Q). Connects are paced on it: the kernel
// completes a loopback handshake without the hub, so a client cannot see by
// itself whether the hub keeps up; once the queue is full, further SYNs are
// dropped and each costs a 1 s retransmission.
class AcceptQueue {
public:
    explicit AcceptQueue(const Opts& o) : port_(uint16_t(o.port)) {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        inet_pton(AF_INET, o.host.c_str(), &addr_);
    }
    ~AcceptQueue() { if (fd_ >= 0) close(fd_); }
    AcceptQueue(const AcceptQueue&) = delete;
    AcceptQueue& operator=(const AcceptQueue&) = delete;

    // Sets queued/limit for the listener on our port; false if unknown.
    bool read(uint32_t& queued, uint32_t& limit) {
        if (fd_ < 0) return false;
        struct {
            nlmsghdr nlh;
            inet_diag_req_v2 req;
        } msg{};
        msg.nlh.nlmsg_len = sizeof msg;
        msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        msg.nlh.nlmsg_seq = ++seq_;
        msg.req.sdiag_family = AF_INET;
        msg.req.sdiag_protocol = IPPROTO_TCP;
        msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
        msg.req.id.idiag_sport = htons(port_);
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        if (sendto(fd_, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&nl), sizeof nl) < 0) return fail();
        bool found = false;
        for (int rounds = 0; rounds < 64; ++rounds) {
            ssize_t n = recv(fd_, buf_, sizeof buf_, 0);
            if (n <= 0) return fail();
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf_); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_seq != seq_) continue;
                if (h->nlmsg_type == NLMSG_DONE) return found;
                if (h->nlmsg_type == NLMSG_ERROR) return fail();
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
                auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                if (ntohs(m->id.idiag_sport) != port_) continue;
                if (m->id.idiag_src[0] != addr_.s_addr && m->id.idiag_src[0] != 0) continue;
                queued = m->idiag_rqueue;
                limit = m->idiag_wqueue;
                found = true;
            }
        }
        return fail();
    }

private:
    int fd_ = -1;
    uint16_t port_;
    uint32_t seq_ = 0;
    in_addr addr_{};
    alignas(nlmsghdr) char buf_[16384] = {};
    bool fail() {  // stop asking a kernel that will not answer
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    }
};

// Opens and re-opens a fixed set of client connections with bounded
// concurrency and backoff. epoll data carries the connection index.
class Net {
public:
    // adopting: the connections will be handed over with adopt(), not opened.
    Net(const Opts& o, size_t n, bool adopting = false) : conns(n), aq_(o), batch_(o.connect_batch) {
        ep = epoll_create1(EPOLL_CLOEXEC);
        addr_.sin_family = AF_INET;
        addr_.sin_port = htons(uint16_t(o.port));
        inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
        if (!adopting)
            for (uint32_t i = 0; i < n; ++i) ready_.push({0, i});
    }
    ~Net() { close(ep); }
    Net(const Net&) = delete;
    Net& operator=(const Net&) = delete;

    std::vector<Conn> conns;
    int ep = -1;
    uint32_t up = 0;
    uint64_t reconnects = 0;
    uint64_t nsynced = 0;

    void pump(int64_t now) {
        for (size_t k = 0; k < connecting_.size();) {  // connects that hang
            uint32_t i = connecting_[k];
            if (conns[i].st == St::Connecting && now - conns[i].since > kConnectTimeout) {
                reset(i, now);
            } else if (conns[i].st != St::Connecting) {
                connecting_[k] = connecting_.back();
                connecting_.pop_back();
            } else {
                ++k;
            }
        }
        if (ready_.empty() || ready_.top().first > now) return;
        int room = batch_ - int(connecting_.size());
        uint32_t queued = 0, limit = 0;
        if (aq_.read(queued, limit)) {
            // Keep (in flight + not yet accepted) within the backlog, which
            // also keeps the SYN queue short enough that no cookies are sent.
            room = std::min(room, std::max(int(limit), 1) - int(queued) - int(connecting_.size()));
        }
        while (room-- > 0 && !ready_.empty() && ready_.top().first <= now) {
            uint32_t i = ready_.top().second;
            ready_.pop();
            start(i, now);
        }
    }

    // True while some connection is waiting for a connect slot or is connecting.
    bool pending() const { return !ready_.empty() || !connecting_.empty(); }

    // Take over a socket connected by another Net (before fork()).
    void adopt(uint32_t i, int fd, int64_t now) {
        Conn& c = conns[i];
        c.fd = fd;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        c.st = St::Up;
        c.since = now;
        ++up;
    }

    // A connecting socket reported an event. Returns true once it is up.
    bool on_connect_event(uint32_t i, int64_t now) {
        Conn& c = conns[i];
        int err = 0;
        socklen_t l = sizeof err;
        if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &l) < 0) err = errno;
        if (err) { reset(i, now); return false; }
        set_up(i, now);
        return true;
    }

    // Close and queue for another connect after a backoff.
    void reset(uint32_t i, int64_t now) {
        Conn& c = conns[i];
        if (c.st == St::Up) --up;
        if (c.synced) --nsynced;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.synced = false;
        c.want_out = false;
        c.st = St::Idle;
        c.data = 0;
        ++reconnects;
        int64_t back = std::min<int64_t>(500 * kMs, (int64_t(1) << std::min(c.attempts, 6u)) * 5 * kMs);
        ++c.attempts;
        ready_.push({now + back, i});
    }

    void kill(uint32_t i) {  // the hub dropped it mid-run: no second chance
        Conn& c = conns[i];
        if (c.st == St::Up) --up;
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.st = St::Dead;
    }

    void mark_synced(uint32_t i) {
        if (!conns[i].synced) { conns[i].synced = true; ++nsynced; }
    }

    void set_events(uint32_t i, uint32_t ev) {
        epoll_event e{};
        e.events = ev;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, conns[i].fd, &e);
    }

    // Reconnect clients that have been up for a while without seeing a sync
    // byte: the hub most likely never accepted them.
    void reap_ghosts(int64_t now) {
        for (uint32_t i = 0; i < conns.size(); ++i)
            if (conns[i].st == St::Up && !conns[i].synced && now - conns[i].since > kGhostAfter) reset(i, now);
    }

private:
    using Item = std::pair<int64_t, uint32_t>;
    std::priority_queue<Item, std::vector<Item>, std::greater<Item>> ready_;
    std::vector<uint32_t> connecting_;
    AcceptQueue aq_;
    int batch_;
    sockaddr_in addr_{};

    void start(uint32_t i, int64_t now) {
        Conn& c = conns[i];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) { c.st = St::Idle; ready_.push({now + 50 * kMs, i}); return; }
        // Abortive close: thousands of clients per run must not pile up in TIME_WAIT.
        linger lg{1, 0};
        setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        int one = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c.since = now;
        int r = connect(c.fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_);
        if (r < 0 && errno != EINPROGRESS) {
            c.st = St::Connecting;  // so reset() does not count it as up
            reset(i, now);
            return;
        }
        epoll_event e{};
        e.events = r == 0 ? EPOLLIN : EPOLLOUT;
        e.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &e);
        if (r == 0) {
            set_up(i, now);
        } else {
            c.st = St::Connecting;
            connecting_.push_back(i);
        }
    }

    void set_up(uint32_t i, int64_t now) {
        Conn& c = conns[i];
        c.st = St::Up;
        c.since = now;
        ++up;
        set_events(i, EPOLLIN);
    }
};

void notify(int fd) {
    char b = 1;
    ssize_t r = write(fd, &b, 1);  // a full pipe already means "look"
    (void)r;
}

// --- receiver process -------------------------------------------------------

[[noreturn]] void receiver_main(const Opts& o, Shared* sh, int p, const std::vector<int>& fds, size_t base,
                                uint32_t n, int notify_fd, pid_t parent, uint64_t messages, uint64_t ahead) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // Keep only this process's sockets: a stray duplicate would keep a
    // connection open after its owner closed it.
    for (size_t j = 0; j < fds.size(); ++j)
        if (j < base || j >= base + n) close(fds[j]);
    Slot& s = sh->slot[p];
    Net net(o, n, true);
    for (uint32_t i = 0; i < n; ++i) net.adopt(i, fds[base + i], now_ns());
    const Payload payload(o);
    Progress prog(n, messages, payload, ahead);
    const uint64_t expect = payload.bytes(messages);
    std::vector<unsigned char> buf(kReadBuf);
    std::vector<epoll_event> ev(1024);
    const int64_t hard_end = now_ns() + int64_t((o.timeout + 10) * 1e9);
    int64_t next_check = 0;
    uint64_t total = 0, extra = 0;
    bool told_synced = false;

    for (;;) {
        int64_t now = now_ns();
        if (now >= next_check) {
            next_check = now + 100 * kMs;
            if (now > hard_end || getppid() != parent) _exit(3);
        }
        uint32_t phase = sh->phase.load(std::memory_order_acquire);
        net.pump(now);
        if (phase == kSyncing) net.reap_ghosts(now);
        s.synced.store(uint32_t(net.nsynced), std::memory_order_relaxed);
        s.reconnects.store(net.reconnects, std::memory_order_relaxed);
        if (!told_synced && net.nsynced == n) { told_synced = true; notify(notify_fd); }

        int k = epoll_wait(net.ep, ev.data(), int(ev.size()), phase == kRun ? 100 : 10);
        bool grew = false;
        int64_t grew_ns = 0;
        for (int e = 0; e < k; ++e) {
            uint32_t i = uint32_t(ev[size_t(e)].data.u64);
            Conn& c = net.conns[i];
            if (c.st == St::Connecting) { net.on_connect_event(i, now_ns()); continue; }
            if (c.st != St::Up) continue;
            ssize_t r = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (sh->phase.load(std::memory_order_acquire) == kRun) {
                    net.kill(i);
                    s.lost.fetch_add(1, std::memory_order_relaxed);
                    notify(notify_fd);
                } else {
                    net.reset(i, now_ns());
                }
                continue;
            }
            size_t sync = count_sync(buf.data(), size_t(r));
            if (sync) net.mark_synced(i);
            uint64_t d = uint64_t(r) - sync;
            if (!d) continue;
            uint64_t before = c.data;
            c.data += d;
            total += d;
            if (c.data > expect) extra += c.data - std::max(before, expect);
            if (prog.add(before, c.data)) {
                grew = true;
                grew_ns = now_ns();
            }
        }
        s.data.store(total, std::memory_order_relaxed);
        s.extra.store(extra, std::memory_order_relaxed);
        if (prog.overrun) s.overrun.store(1, std::memory_order_relaxed);
        if (grew) {
            s.min_ns.store(grew_ns, std::memory_order_relaxed);
            s.min_msgs.store(prog.min(), std::memory_order_seq_cst);
            bool wake = prog.min() == messages;  // finished: always tell
            if (sh->waiting.load(std::memory_order_seq_cst) && sh->waiting.exchange(0)) wake = true;
            if (wake) notify(notify_fd);
        }
    }
}

// --- controller ---------------------------------------------------------------

struct Result {
    std::string kv;
    void add(const char* k, const std::string& v) { kv += std::string(" ") + k + "=" + v; }
    void add(const char* k, double v, const char* fmt = "%.6g") {
        char b[64];
        std::snprintf(b, sizeof b, fmt, v);
        add(k, std::string(b));
    }
};

// Opens n connections, paced on the hub's accept queue. Returns their
// descriptors, or an empty vector if the deadline passes first.
std::vector<int> connect_all(const Opts& o, size_t n, int64_t deadline, uint64_t& reconnects) {
    std::vector<int> fds;
    Net all(o, n);
    std::vector<epoll_event> ev(256);
    char sink[512];
    while (all.up < n) {
        int64_t now = now_ns();
        if (now > deadline) {
            for (auto& c : all.conns)
                if (c.fd >= 0) close(c.fd);
            return fds;
        }
        all.pump(now);
        // The handshake completes in the kernel; what we are waiting for is
        // the hub draining its accept queue, which no descriptor signals.
        timespec ts{0, 100 * 1000};
        int k = epoll_pwait2(all.ep, ev.data(), int(ev.size()), &ts, nullptr);
        if (k < 0 && errno == ENOSYS) k = epoll_wait(all.ep, ev.data(), int(ev.size()), 1);
        for (int e = 0; e < k; ++e) {
            uint32_t i = uint32_t(ev[size_t(e)].data.u64);
            Conn& c = all.conns[i];
            if (c.st == St::Connecting) {
                all.on_connect_event(i, now_ns());
            } else if (c.st == St::Up) {  // nothing is sent yet: this is the hub turning us away
                ssize_t r = recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    all.reset(i, now_ns());
            }
        }
    }
    reconnects = all.reconnects;
    for (auto& c : all.conns) {
        epoll_ctl(all.ep, EPOLL_CTL_DEL, c.fd, nullptr);  // the new owner registers it
        fds.push_back(c.fd);
        c.fd = -1;
    }
    return fds;
}

std::vector<pid_t> g_children;

void kill_children() {
    for (pid_t c : g_children) kill(c, SIGKILL);
    for (pid_t c : g_children) waitpid(c, nullptr, 0);
    g_children.clear();
}

void on_signal(int) {
    for (pid_t c : g_children) kill(c, SIGKILL);
    _exit(130);
}

}  // namespace
int main(int argc, char** argv) {
    Opts o = parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    raise_nofile();
    const bool hold = o.hold >= 0;
    const uint64_t msgs_per_sender = hold ? 0 : o.count;
    const uint64_t messages = hold ? 0 : uint64_t(o.senders) * o.count;  // latency: S = 1
    const Payload payload(o);
    const uint64_t expect = payload.bytes(messages);  // data bytes each receiver must get
    const uint64_t window = o.latency ? 1 : uint64_t(o.window) * o.senders;  // messages in flight
    const int procs = o.procs;
    const uint32_t remote = o.receivers - 1;  // receivers outside this process

    // Every client is opened by this process before it is handed to a receiver process.
    if (uint64_t(o.receivers) + o.senders + 64 > fd_limit()) {
        std::fprintf(stderr, "trelvana_loadgen: open-file limit %" PRIu64 " too low for %u clients; raise ulimit -n\n",
                     fd_limit(), o.receivers + o.senders);
        return 2;
    }

    Shared* sh = map_shared(procs);
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC | O_NONBLOCK) < 0) { std::perror("pipe2"); return 1; }
    const long rss_before = hub_status_kb(o.hub_pid, "VmRSS");
    const int64_t t_start = now_ns();
    const int64_t deadline = t_start + int64_t(o.timeout * 1e9);
    const char* mode = hold ? "hold" : o.latency ? "latency" : "throughput";

    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // All clients are connected from here, before fork(), so that a single
    // process paces them against the hub's accept queue. Layout of fds:
    // [0] R0, [1..S] senders, then each receiver process's share in turn.
    uint64_t connect_reconnects = 0;
    const size_t local = size_t(o.senders) + 1;
    std::vector<int> fds = connect_all(o, local + remote, deadline, connect_reconnects);
    const int64_t t_connected = now_ns();
    if (fds.empty()) {
        std::printf("result mode=%s ok=0 error=connect_timeout receivers=%u senders=%u\n", mode, o.receivers,
                    o.senders);
        std::fprintf(stderr, "trelvana_loadgen: could not connect %zu clients within %.0fs\n", local + remote,
                     o.timeout);
        return 1;
    }
    sh->phase.store(kSyncing, std::memory_order_release);
    const pid_t self = getpid();
    size_t base = local;
    for (int p = 0; p < procs; ++p) {
        uint32_t n = remote / uint32_t(procs) + (uint32_t(p) < remote % uint32_t(procs) ? 1 : 0);
        sh->slot[p].target.store(n);
        pid_t c = fork();
        if (c < 0) { std::perror("fork"); kill_children(); return 1; }
        if (c == 0) {
            close(pfd[0]);
            receiver_main(o, sh, p, fds, base, n, pfd[1], self, messages, window);
        }
        g_children.push_back(c);
        base += n;
    }
    close(pfd[1]);
    for (size_t j = local; j < fds.size(); ++j) close(fds[j]);

    // Index 0 is R0, 1..S the senders.
    Net net(o, local, true);
    for (uint32_t i = 0; i < local; ++i) net.adopt(i, fds[i], now_ns());
    const uint64_t kPipe = ~uint64_t(0);
    {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kPipe;
        epoll_ctl(net.ep, EPOLL_CTL_ADD, pfd[0], &e);
    }
    Progress r0(1, messages, payload, window);
    int64_t r0_ns = 0;

    uint32_t phase = kSyncing;
    int64_t next_reap = 0, t_synced = 0, t_run = 0, t_end = 0, next_sync = 0, lat_t_send = 0;
    double cpu0 = -1, cpu1 = -1;
    uint64_t r0_extra = 0, sync_rounds = 0, echo_bytes = 0, sent_total = 0;
    uint32_t turn = 0;  // next sender to offer a send
    bool lat_in_flight = false;
    const uint64_t lat_warm = o.latency ? std::min<uint64_t>(10, o.count / 10) : 0;
    std::vector<int64_t> lat;
    std::string error;
    std::vector<unsigned char> buf(kReadBuf);
    std::vector<epoll_event> ev(1024);

    auto all_slots = [&](auto&& pred) {
        for (int p = 0; p < procs; ++p)
            if (!pred(sh->slot[p])) return false;
        return true;
    };
    // Messages that every receiver has in full.
    auto delivered = [&]() {
        uint64_t m = r0.min();
        for (int p = 0; p < procs; ++p) m = std::min(m, sh->slot[p].min_msgs.load(std::memory_order_seq_cst));
        return m;
    };
    auto last_growth = [&]() {  // when the slowest receiver last completed a message
        int64_t t = r0_ns;
        for (int p = 0; p < procs; ++p) t = std::max(t, sh->slot[p].min_ns.load(std::memory_order_relaxed));
        return t;
    };
    auto arm_out = [&](uint32_t i, bool on) {
        Conn& c = net.conns[i];
        if (c.want_out != on) {
            c.want_out = on;
            net.set_events(i, EPOLLIN | (on ? uint32_t(EPOLLOUT) : 0u));
        }
    };
    // Finish or start one message on sender i. False on a hard socket error.
    auto push = [&](uint32_t i) -> bool {
        Conn& c = net.conns[i];
        // A message begun and not finished was counted as sent when begun.
        const std::string& pl = payload.message(i - 1, c.off ? c.sent - 1 : c.sent);
        ssize_t w = send(c.fd, pl.data() + c.off, pl.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            arm_out(i, true);
            return true;
        }
        if (c.off == 0) { ++c.sent; ++sent_total; }
        c.off = (c.off + uint32_t(w)) % uint32_t(pl.size());
        arm_out(i, c.off != 0);
        return true;
    };
    // Senders take turns, one message each, while the window has room.
    auto pump_senders = [&](uint64_t done) -> bool {
        uint32_t idle = 0;  // consecutive senders that could not send
        while (sent_total - done < window && idle < o.senders) {
            uint32_t i = turn + 1;
            turn = (turn + 1) % o.senders;
            Conn& c = net.conns[i];
            if (c.off || c.want_out || c.sent >= msgs_per_sender) { ++idle; continue; }
            uint64_t before = c.sent;
            if (!push(i)) return false;
            idle = c.sent != before ? 0 : idle + 1;
        }
        return true;
    };
    auto arrived = [&]() {
        uint64_t a = net.conns[0].data;
        for (int p = 0; p < procs; ++p) a += sh->slot[p].data.load(std::memory_order_relaxed);
        return a;
    };

    for (;;) {
        int64_t now = now_ns();
        if (now > deadline) { error = "timeout"; break; }
        if (now >= next_reap) {
            next_reap = now + 50 * kMs;
            for (pid_t c : g_children) {
                int st = 0;
                if (waitpid(c, &st, WNOHANG) == c) { error = "receiver_process_died"; break; }
            }
            if (!error.empty()) break;
        }
        if (!all_slots([](Slot& s) { return s.lost.load() == 0; }) || net.conns[0].st == St::Dead) {
            error = "hub_closed_receivers";
            break;
        }
        if (r0.overrun || !all_slots([](Slot& s) { return s.overrun.load() == 0; })) {
            error = "receiver_got_unsent_data";
            break;
        }
        net.pump(now);

        bool sleep_on_receivers = false;  // waiting for the slowest receiver to progress
        if (phase == kSyncing) {
            net.reap_ghosts(now);
            bool others = true;  // sender 0 sends the sync; it need not see its own
            for (uint32_t i = 0; i < net.conns.size(); ++i)
                if (i != 1 && !net.conns[i].synced) others = false;
            if (others && all_slots([](Slot& s) { return s.synced.load() == s.target.load(); })) {
                t_synced = now;
                phase = kRun;
                if (hold) {
                    std::printf("connected %u\n", o.receivers);
                    std::fflush(stdout);
                }
                sh->phase.store(kRun, std::memory_order_release);
                cpu0 = hub_cpu_s(o.hub_pid);
                t_run = now_ns();
            } else if (now >= next_sync && net.conns[1].st == St::Up) {
                char b = kSync;
                if (send(net.conns[1].fd, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++sync_rounds;
                next_sync = now + kSyncEvery;
            }
        }
        if (phase == kRun) {
            if (hold) {
                if (now - t_run >= int64_t(o.hold * 1e9)) { t_end = now; break; }
            } else {
                uint64_t done = delivered();
                // (a probe the socket refused is not in flight yet: EPOLLOUT resends it)
                if (o.latency && lat_in_flight && !net.conns[1].want_out && done >= sent_total) {
                    if (sent_total > lat_warm) lat.push_back(last_growth() - lat_t_send);
                    lat_in_flight = false;
                }
                if (done == messages) {
                    t_end = last_growth();
                    cpu1 = hub_cpu_s(o.hub_pid);
                    break;
                }
                if (o.latency) {
                    if (!lat_in_flight) {
                        lat_t_send = now_ns();
                        if (!push(1)) { error = "send_failed"; break; }
                        lat_in_flight = true;
                    }
                } else if (!pump_senders(done)) {
                    error = "send_failed";
                    break;
                }
                // Nothing more may be sent until receivers catch up (or all
                // is sent and we wait for the last bytes).
                sleep_on_receivers = sent_total - done >= window || sent_total == messages;
                if (sleep_on_receivers) {
                    sh->waiting.store(1, std::memory_order_seq_cst);
                    if (delivered() != done) {  // moved meanwhile: no sleep
                        sh->waiting.store(0, std::memory_order_relaxed);
                        continue;
                    }
                }
            }
        }

        int wait_ms = phase == kRun ? 50 : 10;
        int k = epoll_wait(net.ep, ev.data(), int(ev.size()), wait_ms);
        if (sleep_on_receivers) sh->waiting.store(0, std::memory_order_relaxed);
        for (int e = 0; e < k; ++e) {
            uint64_t id = ev[size_t(e)].data.u64;
            if (id == kPipe) {
                char sink[256];
                while (read(pfd[0], sink, sizeof sink) > 0) {
                }
                continue;
            }
            uint32_t i = uint32_t(id);
            Conn& c = net.conns[i];
            if (c.st == St::Connecting) { net.on_connect_event(i, now_ns()); continue; }
            if (c.st != St::Up) continue;
            if ((ev[size_t(e)].events & EPOLLOUT) && i > 0 && phase == kRun) {
                // A partial message is finished; a message refused whole is
                // offered again by pump_senders, or right here for the probe.
                if (c.off || o.latency) {
                    if (!push(i)) { error = "send_failed"; break; }
                } else {
                    arm_out(i, false);
                }
            }
            if (!(ev[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            ssize_t r = recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r <= 0) {
                if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                if (phase == kRun) {
                    net.kill(i);
                    error = i == 0 ? "hub_closed_receivers" : "hub_closed_sender";
                    break;
                }
                net.reset(i, now_ns());
                continue;
            }
            size_t sync = count_sync(buf.data(), size_t(r));
            if (sync) net.mark_synced(i);
            uint64_t d = uint64_t(r) - sync;
            if (i == 0) {
                uint64_t before = c.data;
                c.data += d;
                if (c.data > expect) r0_extra += c.data - std::max(before, expect);
                if (d && r0.add(before, c.data)) r0_ns = now_ns();
            } else {
                echo_bytes += d;
            }
        }
        if (!error.empty()) break;
    }

    // --- report -------------------------------------------------------------
    uint64_t extra = r0_extra, reconnects = net.reconnects + connect_reconnects;
    for (int p = 0; p < procs; ++p) {
        extra += sh->slot[p].extra.load();
        reconnects += sh->slot[p].reconnects.load();
    }
    const uint64_t got = arrived();
    const long rss_after = hub_status_kb(o.hub_pid, "VmRSS");
    const long hwm = hub_status_kb(o.hub_pid, "VmHWM");
    if (error.empty() && extra) error = "extra_bytes";
    kill_children();

    const bool ok = error.empty();
    const uint64_t deliveries = messages * o.receivers;
    Result res;
    res.add("mode", mode);
    res.add("ok", ok ? "1" : "0");
    if (!ok) res.add("error", error);
    res.add("receivers", o.receivers);
    res.add("senders", o.senders);
    res.add("procs", procs);
    res.add("size", o.chat ? payload.mean_size() : double(o.size), "%.1f");
    res.add("text", o.chat ? "chat" : "word");
    res.add("count", double(o.count), "%.0f");
    res.add("window", o.window);
    res.add("excludes_sender", o.excludes_sender ? "1" : "0");
    res.add("connections", double(o.receivers + o.senders), "%.0f");
    res.add("messages", double(messages), "%.0f");
    res.add("deliveries", double(deliveries), "%.0f");
    res.add("expected_bytes", double(expect * o.receivers), "%.0f");
    res.add("arrived_bytes", double(got), "%.0f");
    res.add("extra_bytes", double(extra), "%.0f");
    res.add("reconnects", double(reconnects), "%.0f");
    res.add("sync_rounds", double(sync_rounds), "%.0f");
    res.add("connect_s", double(t_connected - t_start) / 1e9, "%.3f");
    res.add("sync_s", t_synced ? double(t_synced - t_connected) / 1e9 : -1, "%.3f");
    // What the hub sends to senders is drained, never counted: with an
    // echoing hub S*S*count*size bytes, without S*(S-1)*count*size.
    res.add("sender_bytes", double(echo_bytes), "%.0f");
    char human[512];
    if (hold) {
        long delta = (rss_before >= 0 && rss_after >= 0) ? rss_after - rss_before : -1;
        res.add("hub_rss_before_kb", double(rss_before), "%.0f");
        res.add("hub_rss_after_kb", double(rss_after), "%.0f");
        res.add("hub_rss_per_conn_bytes",
                delta >= 0 ? double(delta) * 1024.0 / double(o.receivers + o.senders) : -1, "%.0f");
        std::snprintf(human, sizeof human,
                      "hold: %u receivers + %u sender(s) connected in %.2fs; hub RSS %ld -> %ld kB%s%s",
                      o.receivers, o.senders, double(t_connected - t_start) / 1e9, rss_before, rss_after,
                      ok ? "" : " FAILED: ", ok ? "" : error.c_str());
    } else {
        double secs = double((ok ? t_end : now_ns()) - t_run) / 1e9;
        double dps = ok && secs > 0 ? double(deliveries) / secs : 0;
        res.add("seconds", secs, "%.4f");
        res.add("deliveries_per_s", dps, "%.0f");
        res.add("mb_per_s", dps * payload.mean_size() / 1e6, "%.2f");
        double cpu = (cpu0 >= 0 && cpu1 >= 0) ? cpu1 - cpu0 : -1;
        res.add("hub_cpu_s", cpu, "%.2f");
        res.add("hub_cpu_ns_per_delivery", cpu >= 0 && deliveries ? cpu * 1e9 / double(deliveries) : -1, "%.2f");
        res.add("hub_rss_kb", double(rss_after), "%.0f");
        res.add("hub_hwm_kb", double(hwm), "%.0f");
        if (o.latency) {
            std::sort(lat.begin(), lat.end());
            auto pct = [&](double q) {
                if (lat.empty()) return -1.0;
                size_t idx = size_t(std::ceil(q * double(lat.size())));
                return double(lat[std::min(idx ? idx - 1 : 0, lat.size() - 1)]) / 1e3;
            };
            double mean = 0;
            for (int64_t v : lat) mean += double(v);
            mean = lat.empty() ? -1 : mean / double(lat.size()) / 1e3;
            res.add("lat_samples", double(lat.size()), "%.0f");
            res.add("lat_p50_us", pct(0.50), "%.1f");
            res.add("lat_p99_us", pct(0.99), "%.1f");
            res.add("lat_max_us", pct(1.0), "%.1f");
            res.add("lat_mean_us", mean, "%.1f");
            std::snprintf(human, sizeof human,
                          "latency: %u receivers, %zu samples: p50 %.1f us, p99 %.1f us, max %.1f us%s%s", o.receivers,
                          lat.size(), pct(0.5), pct(0.99), pct(1.0), ok ? "" : " FAILED: ", ok ? "" : error.c_str());
        } else {
            std::snprintf(human, sizeof human,
                          "throughput: %u sender(s) x %" PRIu64 " msgs x %.0f B to %u receivers: %.3g deliveries/s, "
                          "%.1f MB/s in %.3fs%s%s",
                          o.senders, o.count, payload.mean_size(), o.receivers, dps, dps * payload.mean_size() / 1e6, secs,
                          ok ? "" : " FAILED: ", ok ? "" : error.c_str());
        }
    }
    if (!ok) {
        char more[160];
        std::snprintf(more, sizeof more, " (arrived %" PRIu64 " of %" PRIu64 " bytes; phase %u)", got,
                      expect * o.receivers, phase);
        std::strncat(human, more, sizeof human - std::strlen(human) - 1);
    }
    std::printf("result%s\n", res.kv.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", human);
    return ok ? 0 : 1;
}
