/* ceiling: the leanest single-threaded epoll broadcaster we know how to write.
 *
 * It is the yardstick for the hub: same wire behaviour (every chunk one read
 * yields goes unchanged to every connection, the sender included), none of
 * the hub's features. Whatever the hub costs beyond this is overhead.
 *
 * Invariants:
 *  - a connection's queue holds bytes not yet accepted by its socket, in
 *    order; new data is sent directly only while the queue is empty, so the
 *    byte order each peer sees is the order chunks were read;
 *  - a queue never exceeds QUEUE_CAP: a peer that far behind is dropped;
 *  - EPOLLOUT is armed exactly while the queue is non-empty.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define QUEUE_CAP (16u << 20)
#define READ_BUF (64u << 10)

typedef struct {
    int fd, idx;           /* idx: position in live[] */
    char *q;               /* pending output: q[head..len) */
    size_t head, len, cap;
} conn;

static conn **byfd, **live;
static int nlive, maxfd, ep, lfd, accepting = 1;
static volatile sig_atomic_t stop;

static void on_term(int s) { (void)s; stop = 1; }

static void arm(conn *c, unsigned ev) {
    struct epoll_event e = {.events = ev, .data.fd = c->fd};
    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
}

static void drop(conn *c) {
    close(c->fd);                       /* also removes it from epoll */
    live[c->idx] = live[--nlive];
    live[c->idx]->idx = c->idx;
    byfd[c->fd] = NULL;
    free(c->q);
    free(c);
    if (!accepting) {                   /* a descriptor came free: resume accepting */
        struct epoll_event e = {.events = EPOLLIN, .data.fd = lfd};
        epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &e);
        accepting = 1;
    }
}

/* Returns 0 if the connection must be dropped. */
static int enqueue(conn *c, const char *p, size_t n) {
    if (c->len == c->head) {            /* nothing queued: try the socket first */
        c->head = c->len = 0;
        ssize_t w = send(c->fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        if (w == (ssize_t)n) return 1;
        if (w > 0) { p += w; n -= (size_t)w; }
        arm(c, EPOLLIN | EPOLLOUT);
    }
    if (c->len - c->head + n > QUEUE_CAP) return 0;
    if (c->len + n > c->cap) {
        if (c->head) {                  /* compact before growing */
            memmove(c->q, c->q + c->head, c->len - c->head);
            c->len -= c->head; c->head = 0;
        }
        size_t nc = c->cap ? c->cap : 4096;
        while (nc < c->len + n) nc *= 2;
        char *nq = realloc(c->q, nc);
        if (!nq) return 0;
        c->q = nq; c->cap = nc;
    }
    memcpy(c->q + c->len, p, n);
    c->len += n;
    return 1;
}

static void broadcast(const char *p, size_t n) {
    /* Walk backwards: drop() swaps the last live entry into the hole,
     * which has then already been served. */
    for (int i = nlive - 1; i >= 0; i--)
        if (!enqueue(live[i], p, n)) drop(live[i]);
}

static void accept_all(void) {
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                struct epoll_event e = {.events = 0, .data.fd = lfd};
                epoll_ctl(ep, EPOLL_CTL_MOD, lfd, &e);   /* pause until a drop */
                accepting = 0;
            }
            return;                                      /* EAGAIN or transient */
        }
        conn *c = fd < maxfd ? calloc(1, sizeof *c) : NULL;
        struct epoll_event e = {.events = EPOLLIN, .data.fd = fd};
        if (!c || epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e) < 0) { free(c); close(fd); continue; }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        c->fd = fd; c->idx = nlive;
        live[nlive++] = c;
        byfd[fd] = c;
    }
}

int main(int argc, char **argv) {
    const char *bind_addr = "127.0.0.1";
    int port = 0, backlog = 5;        /* the hub's backlog, so setup is exercised alike */
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--bind")) bind_addr = argv[i + 1];
        else if (!strcmp(argv[i], "--backlog")) backlog = atoi(argv[i + 1]);
        else { fprintf(stderr, "usage: %s [--port N] [--bind ADDR] [--backlog N]\n", argv[0]); return 2; }
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) { rl.rlim_cur = rl.rlim_max; setrlimit(RLIMIT_NOFILE, &rl); }
    getrlimit(RLIMIT_NOFILE, &rl);
    maxfd = rl.rlim_cur > 1u << 22 ? 1 << 22 : (int)rl.rlim_cur;
    byfd = calloc((size_t)maxfd, sizeof *byfd);
    live = calloc((size_t)maxfd, sizeof *live);
    char *buf = malloc(READ_BUF);

    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    if (inet_pton(AF_INET, bind_addr, &sa.sin_addr) != 1) { fprintf(stderr, "ceiling: bad address %s\n", bind_addr); return 2; }
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t sl = sizeof sa;
    if (!byfd || !live || !buf || lfd < 0 || bind(lfd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
        listen(lfd, backlog) < 0 || getsockname(lfd, (struct sockaddr *)&sa, &sl) < 0) {
        perror("ceiling"); return 1;
    }
    ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event le = {.events = EPOLLIN, .data.fd = lfd};
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &le);
    signal(SIGTERM, on_term);
    signal(SIGINT, on_term);
    signal(SIGPIPE, SIG_IGN);
    fprintf(stderr, "ceiling: listening on %s:%d\n", bind_addr, ntohs(sa.sin_port));

    struct epoll_event ev[256];
    while (!stop) {
        int n = epoll_wait(ep, ev, 256, -1);
        for (int i = 0; i < n; i++) {
            int fd = ev[i].data.fd;
            if (fd == lfd) { accept_all(); continue; }
            conn *c = byfd[fd];
            if (!c) continue;                       /* dropped earlier in this batch */
            if (ev[i].events & EPOLLOUT) {
                ssize_t w = send(fd, c->q + c->head, c->len - c->head, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) { drop(c); continue; }
                if (w > 0) c->head += (size_t)w;
                if (c->head == c->len) { c->head = c->len = 0; arm(c, EPOLLIN); }
            }
            if (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                ssize_t r = recv(fd, buf, READ_BUF, MSG_DONTWAIT);
                if (r > 0) broadcast(buf, (size_t)r);
                else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(c);
            }
        }
    }
    return 0;
}
