#include "Pages.h"

#include "AcceptQueue.h"
#include "ChildProcesses.h"
#include "Clock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kReadBytes = 256 * 1024;
constexpr size_t kHeadBound = 8192;
constexpr uint32_t kQueueMarginPerProcess = 8;
// Any key will do: the tool checks the 101 and the subprotocol it names, not
// the hub's hash, which the WebSocket door's tests check.
constexpr char kKey[] = "dHJlbHZhbmEgc3Rvcm0hIQ==";
constexpr uint8_t kMask[4] = {0x3c, 0x91, 0x5e, 0x07};

std::vector<pid_t> pagePids;

struct Page {
    enum class State { Idle, Connecting, Head, Frames, Live, Done, Failed };
    int fd = -1;
    State state = State::Idle;
    bool sawEpoch = false;
    std::string epoch;     // noted at the join
    uint64_t after = 0;    // the position noted at the join
    uint64_t next = 0;     // the position the next chunk must carry
    std::string partial;   // a head, or a frame, not yet whole
};

bool caseInsensitiveFind(const std::string &haystack, const char *needle)
{
    const size_t n = std::strlen(needle);
    for (size_t at = 0; at + n <= haystack.size(); ++at)
        if (strncasecmp(haystack.data() + at, needle, n) == 0)
            return true;
    return false;
}

class PageLoop {
public:
    PageLoop(const Options &options, PageShared *shared, int process, uint32_t count)
        : options_(options), shared_(shared), slot_(shared->slots[process]), pages_(count),
          queue_(options.host, options.webPort), buffer_(kReadBytes),
          hardEnd_(nowNs() + int64_t((options.timeout + 10) * 1e9))
    {
        for (uint64_t n = 0; n < options.behind; ++n)
            chunks_.push_back(stormChunk(n));
        address_.sin_family = AF_INET;
        address_.sin_port = htons(uint16_t(options.webPort));
        inet_pton(AF_INET, options.host.c_str(), &address_.sin_addr);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
    }

    [[noreturn]] void run(pid_t parent)
    {
        PageRound done = PageRound::Idle;
        for (;;) {
            if (nowNs() > hardEnd_ || getppid() != parent)
                _exit(3);
            const PageRound round = shared_->round.load(std::memory_order_acquire);
            if (round == PageRound::Stop)
                _exit(0);
            if (round != done && round != PageRound::Idle) {
                runRound(round);
                done = round;
                continue;
            }
            usleep(2000);
        }
    }

private:
    void runRound(PageRound round)
    {
        resume_ = round == PageRound::Storm;
        for (Page &page : pages_) {
            page.state = Page::State::Idle;
            page.sawEpoch = false;
            page.partial.clear();
        }
        size_t started = 0;
        std::vector<epoll_event> events(1024);
        for (;;) {
            const PageRound now = shared_->round.load(std::memory_order_acquire);
            if (now != round || nowNs() > hardEnd_)
                break;
            while (started < pages_.size() && roomInQueue())
                open(started++);
            if (!resume_ && started == pages_.size() && settled_ == pages_.size())
                break;
            const int ready = epoll_wait(epoll_, events.data(), int(events.size()), started < pages_.size() ? 1 : 20);
            for (int e = 0; e < ready; ++e)
                onEvent(events[size_t(e)]);
        }
        for (Page &page : pages_)
            closePage(page);
        settled_ = 0;
    }

    // The web listener's queue has room for one more, and for what the other
    // page processes may connect between this look and this connect (with
    // room for one only, they overflowed it: a SYN dropped is a page a second
    // late); if it cannot be read, connect anyway.
    bool roomInQueue()
    {
        uint32_t queued = 0, limit = 0;
        if (!queue_.read(queued, limit))
            return true;
        const uint32_t margin = kQueueMarginPerProcess * uint32_t(options_.procs);
        return queued + margin < std::max<uint32_t>(limit, margin + 1);
    }

    void open(size_t i)
    {
        Page &page = pages_[i];
        page.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (page.fd < 0)
            return fail(page, false, std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        setsockopt(page.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const linger reset{1, 0};
        setsockopt(page.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (connect(page.fd, reinterpret_cast<const sockaddr *>(&address_), sizeof address_) != 0 &&
            errno != EINPROGRESS)
            return fail(page, false, std::string("connect: ") + std::strerror(errno));
        page.state = Page::State::Connecting;
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, page.fd, &event);
    }

    void onEvent(const epoll_event &event)
    {
        Page &page = pages_[event.data.u64];
        if (page.fd < 0)
            return;
        if (page.state == Page::State::Connecting)
            return connected(page, event.data.u64);
        for (;;) {
            const ssize_t got = recv(page.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
            if (got > 0) {
                feed(page, buffer_.data(), size_t(got));
                if (page.fd < 0)
                    return;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got < 0 && errno == EINTR)
                continue;
            return closedByHub(page);
        }
    }

    void connected(Page &page, uint64_t i)
    {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(page.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error)
            return fail(page, false, std::string("connect: ") + std::strerror(error));
        std::string request = "GET /ws";
        if (resume_)
            request += "?epoch=" + page.epoch + "&after=" + std::to_string(page.after);
        request += " HTTP/1.1\r\nHost: " + options_.host + ":" + std::to_string(options_.webPort) +
                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
                   "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: trelvana.v1\r\n\r\n";
        // A few hundred bytes into an empty socket buffer: one send takes them.
        if (send(page.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return fail(page, false, "the upgrade request could not be sent");
        page.state = Page::State::Head;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, page.fd, &event);
    }

    void feed(Page &page, const char *bytes, size_t n)
    {
        if (page.state == Page::State::Head) {
            page.partial.append(bytes, n);
            const size_t end = page.partial.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (page.partial.size() > kHeadBound)
                    fail(page, false, "the upgrade response's head is over 8 KiB");
                return;
            }
            const std::string head = page.partial.substr(0, end + 2);
            const std::string rest = page.partial.substr(end + 4);
            page.partial.clear();
            if (head.rfind("HTTP/1.1 101", 0) != 0)
                return fail(page, false, "upgrade refused: " + head.substr(0, head.find('\r')));
            if (!caseInsensitiveFind(head, "\r\nSec-WebSocket-Protocol: trelvana.v1\r\n"))
                return fail(page, true, "the 101 does not name the trelvana.v1 subprotocol");
            page.state = Page::State::Frames;
            if (resume_) {
                slot_.upgraded.fetch_add(1, std::memory_order_relaxed);
                slot_.lastUpgradeNs.store(nowNs(), std::memory_order_relaxed);
            }
            if (!rest.empty())
                feed(page, rest.data(), rest.size());
            return;
        }
        const char *data = bytes;
        size_t size = n;
        if (!page.partial.empty()) {
            page.partial.append(bytes, n);
            data = page.partial.data();
            size = page.partial.size();
        }
        size_t at = 0;
        while (page.fd >= 0 && size - at >= 2) {
            const uint8_t first = uint8_t(data[at]), second = uint8_t(data[at + 1]);
            const uint8_t code = second & 0x7F;
            const size_t header = code < 126 ? 2 : code == 126 ? 4 : 10;
            if (size - at < header)
                break;
            uint64_t length = code;
            if (code >= 126) {
                length = 0;
                for (size_t k = 2; k < header; ++k)
                    length = (length << 8) | uint8_t(data[at + k]);
            }
            if (size - at - header < length)
                break;
            if (!(first & 0x80) || (first & 0x70) || (second & 0x80))
                return fail(page, true, "a frame a relay never sends (fragmented, reserved bits or masked)");
            message(page, first & 0x0F, data + at + header, size_t(length));
            at += header + size_t(length);
        }
        if (page.fd < 0)
            return;
        if (data == bytes)
            page.partial.assign(bytes + at, n - at);
        else
            page.partial.erase(0, at);
    }

    void message(Page &page, uint8_t opcode, const char *payload, size_t n)
    {
        if (opcode == 0x9) {  // the hub's ping: answered as a browser would
            std::string pong{char(0x8A), char(0x80 | n)};
            pong.append(reinterpret_cast<const char *>(kMask), 4);
            for (size_t k = 0; k < n; ++k)
                pong.push_back(char(uint8_t(payload[k]) ^ kMask[k % 4]));
            send(page.fd, pong.data(), pong.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return;
        }
        if (opcode != 0x1 && opcode != 0x2)
            return fail(page, page.state == Page::State::Live, "a frame of opcode " + std::to_string(opcode));
        const std::string_view text(payload, n);
        if (!page.sawEpoch)
            return epochMessage(page, text);
        if (text.empty() || text[0] < '0' || text[0] > '9')
            return fail(page, true, "a message of the hub's own mid-stream: " + std::string(text.substr(0, 40)));
        const size_t newline = text.find('\n');
        if (newline == std::string_view::npos)
            return fail(page, true, "a chunk's message without its position line");
        const uint64_t position = std::strtoull(std::string(text.substr(0, newline)).c_str(), nullptr, 10);
        if (position != page.next)
            return fail(page, true, "position " + std::to_string(position) + " where " +
                                        std::to_string(page.next) + " was due (" +
                                        (position < page.next ? "a duplicate" : "a gap") + ")");
        ++page.next;
        if (page.state == Page::State::Live)
            return;
        const uint64_t index = position - page.after - 1;
        if (text.substr(newline + 1) != chunks_[index])
            return fail(page, true, "position " + std::to_string(position) + " holds other bytes than were sent");
        slot_.replayed.fetch_add(1, std::memory_order_relaxed);
        if (index + 1 == chunks_.size())
            goLive(page);
    }

    void epochMessage(Page &page, std::string_view text)
    {
        // "epoch <epoch> <position>"
        const size_t space = text.find(' ', 6);
        if (text.rfind("epoch ", 0) != 0 || space == std::string_view::npos)
            return fail(page, true, "the first message is not the epoch: " + std::string(text.substr(0, 40)));
        const std::string epoch(text.substr(6, space - 6));
        const uint64_t position = std::strtoull(std::string(text.substr(space + 1)).c_str(), nullptr, 10);
        page.sawEpoch = true;
        if (!resume_) {
            page.epoch = epoch;
            page.after = position;
            slot_.joined.fetch_add(1, std::memory_order_relaxed);
            page.state = Page::State::Done;
            ++settled_;
            return closePage(page);
        }
        if (epoch != page.epoch || position != page.after)
            return fail(page, true, "came back to epoch " + epoch + " at " + std::to_string(position) +
                                        ", not where it was");
        page.next = page.after + 1;
        if (chunks_.empty())
            goLive(page);
    }

    void goLive(Page &page)
    {
        page.state = Page::State::Live;
        slot_.live.fetch_add(1, std::memory_order_relaxed);
        slot_.lastLiveNs.store(nowNs(), std::memory_order_relaxed);
    }

    void closedByHub(Page &page)
    {
        if (page.state == Page::State::Live) {
            slot_.cutLive.fetch_add(1, std::memory_order_relaxed);
            page.state = Page::State::Failed;
            return closePage(page);
        }
        fail(page, false, page.state == Page::State::Head ? "closed by the hub before its 101"
                          : page.sawEpoch ? "closed by the hub during its replay, at position " + std::to_string(page.next)
                                          : "closed by the hub before its epoch message");
    }

    // broken: the hub relayed something wrong; otherwise the page was not
    // served (not resumed, or not joined).
    void fail(Page &page, bool broken, const std::string &why)
    {
        if (page.state == Page::State::Failed || page.state == Page::State::Done)
            return;
        const bool live = page.state == Page::State::Live;
        page.state = Page::State::Failed;
        ++settled_;
        closePage(page);
        std::atomic<uint32_t> &count = broken ? slot_.broken : !resume_ ? slot_.joinFailed : slot_.notResumed;
        if (slot_.broken.load() + slot_.joinFailed.load() + slot_.notResumed.load() == 0)
            std::snprintf(slot_.error, sizeof slot_.error, "%s", why.c_str());
        count.fetch_add(1);
        if (live)
            slot_.live.fetch_sub(1);
    }

    void closePage(Page &page)
    {
        if (page.fd >= 0)
            close(page.fd);  // a reset (SO_LINGER 0): no page sits in TIME_WAIT
        page.fd = -1;
    }

    const Options &options_;
    PageShared *shared_;
    PageSlot &slot_;
    std::vector<Page> pages_;
    std::vector<std::string> chunks_;
    AcceptQueue queue_;
    std::vector<char> buffer_;
    const int64_t hardEnd_;
    sockaddr_in address_{};
    int epoll_ = -1;
    bool resume_ = false;
    size_t settled_ = 0;  // join: pages done or failed
};

}  // namespace

std::string stormChunk(uint64_t n)
{
    char head[32];
    std::snprintf(head, sizeof head, "storm %06llu ", static_cast<unsigned long long>(n));
    return head + std::string(20 + n % 40, 'x') + "\n";
}

PageShared *mapPageShared(int processes)
{
    const size_t bytes = sizeof(PageShared) + sizeof(PageSlot) * size_t(processes) + 64;
    void *mapping = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("mmap");
        std::exit(1);
    }
    auto *shared = new (mapping) PageShared;
    const uintptr_t after = reinterpret_cast<uintptr_t>(shared + 1);
    auto *slots = reinterpret_cast<PageSlot *>((after + 63) & ~uintptr_t(63));
    for (int p = 0; p < processes; ++p)
        new (&slots[p]) PageSlot;
    shared->slots = slots;
    return shared;
}

pid_t startPageProcess(const Options &options, PageShared *shared, int process, uint32_t count)
{
    const pid_t parent = getpid();
    if (const pid_t pid = forkChild(pagePids); pid != 0)
        return pid;
    PageLoop(options, shared, process, count).run(parent);
}

void stopPageProcesses()
{
    killChildren(pagePids);
}
