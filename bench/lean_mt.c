/* lean_mt: the leanest multi-threaded broadcaster we know how to write.
 *
 * The yardstick for the hub on every core, as bench/ceiling.c is on one:
 * the same wire behaviour (every chunk any read yields goes unchanged to
 * every connection, the sender included, all in one order), the same thread
 * count as the hub's default, none of the hub's features (no log, no
 * policies, no history). Whatever the hub costs beyond this is overhead.
 *
 * Shape: one thread accepts and deals the connections round-robin to the
 * workers (itself among them); each worker reads and writes only its own.
 * A chunk read is appended to one shared list under one short lock, and the
 * other workers are woken; every worker then walks the list from where it
 * last stopped and sends everything new to each of its connections with
 * one sendmsg.
 *
 * Invariants:
 *  - the list always holds at least one chunk (a worker's cursor: the last
 *    one it has sent), and chunks only ever join at its tail, so every
 *    worker sends the same chunks in the same order;
 *  - a chunk starts with one reference per worker, and a worker gives its
 *    reference back when its cursor moves past it: the last to pass frees it;
 *  - a connection's queue holds bytes its socket has not yet accepted, in
 *    order; new chunks are sent directly only while the queue is empty and
 *    otherwise copied behind it, so each peer sees the list's order;
 *  - a queue never exceeds QUEUE_CAP: a peer that far behind is dropped;
 *  - EPOLLOUT is armed exactly while the queue is non-empty;
 *  - a connection joins its worker between two passes and receives the
 *    chunks after that worker's cursor, i.e. those listed after it joined.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define QUEUE_CAP (16u << 20)
#define READ_BUF (64u << 10)
#define MAX_THREADS 64          /* the hub's --threads range */
#define DEFAULT_THREADS_CAP 8   /* the hub's default: cores less one, at most 8 */
#define GATHER (IOV_MAX - 1)    /* chunks a pass sends; one iovec is the queue's */

typedef struct chunk {
    _Atomic(struct chunk *) next;
    atomic_int refs;
    size_t len;
    char data[];
} chunk;

typedef struct {
    int fd;                /* -1 once dropped; freed after the event batch */
    int idx;               /* position in its worker's live[] */
    int writable;          /* EPOLLOUT came since the last send */
    char *q;               /* pending output: q[head..len) */
    size_t head, len, cap;
} conn;

/* Each worker, and the list's tail, on cache lines of their own: other
 * threads write a worker's woken and every reader writes the tail. */
#define LINE 64

typedef struct {
    _Alignas(LINE) int ep, efd;
    atomic_int woken;      /* 1 while an eventfd wake-up is on its way */
    chunk *cursor;         /* the last chunk this worker has sent */
    conn **live;
    int nlive, livecap;
    conn **dead;
    int ndead, deadcap;
    pthread_mutex_t inbox_lock;   /* descriptors dealt to this worker */
    int *inbox;
    int ninbox, inboxcap;
    char *buf;
} worker;

static worker *workers;
static int nworkers, lfd, dealt;
static struct {
    _Alignas(LINE) pthread_mutex_t lock;
    chunk *last;
} tail = {.lock = PTHREAD_MUTEX_INITIALIZER};
/* Out of descriptors, the accepting thread stops watching the listener and
 * tries again ACCEPT_RETRY_MS later: one may come free on any thread. */
#define ACCEPT_RETRY_MS 10
static int accept_paused;       /* the accepting thread's only */

/* Tags for epoll's data.ptr besides connections. */
static char wake_tag, listen_tag;

/* The array a of *cap elements, grown to hold need at least (it or a new
 * pointer), or NULL with a left as it was. */
static void *grown(void *a, int *cap, int need, size_t elem) {
    if (need <= *cap) return a;
    int nc = *cap ? *cap * 2 : 64;
    while (nc < need) nc *= 2;
    void *na = realloc(a, (size_t)nc * elem);
    if (na) *cap = nc;
    return na;
}

static void wake(worker *w) {
    if (!atomic_exchange(&w->woken, 1)) {
        uint64_t one = 1;
        if (write(w->efd, &one, sizeof one) < 0) { /* the counter cannot overflow at one a wake */ }
    }
}

static void watch_listener(unsigned ev) {
    struct epoll_event e = {.events = ev, .data.ptr = &listen_tag};
    epoll_ctl(workers[0].ep, EPOLL_CTL_MOD, lfd, &e);
    accept_paused = !ev;
}

static void drop(worker *w, conn *c) {
    close(c->fd);                       /* also removes it from epoll */
    c->fd = -1;
    w->live[c->idx] = w->live[--w->nlive];
    w->live[c->idx]->idx = c->idx;
    conn **dead = grown(w->dead, &w->deadcap, w->ndead + 1, sizeof *dead);
    if (dead) { w->dead = dead; dead[w->ndead++] = c; }
}

static void arm(worker *w, conn *c, unsigned ev) {
    struct epoll_event e = {.events = ev, .data.ptr = c};
    epoll_ctl(w->ep, EPOLL_CTL_MOD, c->fd, &e);
}

/* Copies iov[0..n) behind c's queue. Returns 0 if c must be dropped. */
static int enqueue(conn *c, const struct iovec *iov, int n) {
    size_t add = 0;
    for (int i = 0; i < n; i++) add += iov[i].iov_len;
    if (c->len - c->head + add > QUEUE_CAP) return 0;
    if (c->len + add > c->cap) {
        if (c->head) {                  /* compact before growing */
            memmove(c->q, c->q + c->head, c->len - c->head);
            c->len -= c->head; c->head = 0;
        }
        size_t nc = c->cap ? c->cap : 4096;
        while (nc < c->len + add) nc *= 2;
        char *nq = realloc(c->q, nc);
        if (!nq) return 0;
        c->q = nq; c->cap = nc;
    }
    for (int i = 0; i < n; i++) {
        memcpy(c->q + c->len, iov[i].iov_base, iov[i].iov_len);
        c->len += iov[i].iov_len;
    }
    return 1;
}

/* One gathering send of c's queue and then the pass's chunks (iov[1..1+n); iov[0]
 * is scratch for the queue). Whatever the socket does not take is queued.
 * Returns 0 if c must be dropped. */
static int flush(worker *w, conn *c, struct iovec *iov, int n, size_t bytes) {
    int queued = c->len > c->head;
    struct iovec *from = iov + 1;
    int count = n;
    if (queued) {
        iov[0].iov_base = c->q + c->head;
        iov[0].iov_len = c->len - c->head;
        bytes += iov[0].iov_len;
        from = iov; count++;
    }
    c->writable = 0;
    if (!count) return 1;
    struct msghdr m = {.msg_iov = from, .msg_iovlen = (size_t)count};
    ssize_t sent = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        sent = 0;
    }
    if ((size_t)sent == bytes) {
        c->head = c->len = 0;
        if (queued) arm(w, c, EPOLLIN);
        return 1;
    }
    size_t left = (size_t)sent;         /* skip what went out */
    if (queued) {
        size_t q = iov[0].iov_len;
        size_t took = left < q ? left : q;
        c->head += took; left -= took;
        from++; count--;
    }
    while (count > 0 && left >= from->iov_len) { left -= from->iov_len; from++; count--; }
    struct iovec part;
    if (count > 0 && left) {            /* the rest of a chunk half sent */
        part.iov_base = (char *)from->iov_base + left;
        part.iov_len = from->iov_len - left;
        if (!enqueue(c, &part, 1)) return 0;
        from++; count--;
    }
    if (!enqueue(c, from, count)) return 0;
    if (!queued) arm(w, c, EPOLLIN | EPOLLOUT);
    return 1;
}

/* Sends what is new since the cursor to every connection that can take it,
 * then gives back the chunks passed. Returns 1 if more are waiting than one
 * gathering send takes. */
static int pass(worker *w) {
    struct iovec iov[1 + GATHER];
    int n = 0;
    size_t bytes = 0;
    chunk *last = w->cursor, *next;
    while (n < GATHER && (next = atomic_load_explicit(&last->next, memory_order_acquire))) {
        last = next;
        iov[1 + n].iov_base = last->data;
        iov[1 + n].iov_len = last->len;
        bytes += last->len;
        n++;
    }
    /* Backwards: drop() swaps the last live entry into the hole, which has
     * then already been served. */
    for (int i = w->nlive - 1; i >= 0; i--) {
        conn *c = w->live[i];
        int ok = 1;
        if (c->writable || (n && c->len == c->head)) ok = flush(w, c, iov, n, bytes);
        else if (n) ok = enqueue(c, iov + 1, n);
        if (!ok) drop(w, c);
    }
    for (chunk *c = w->cursor; c != last; c = next) {
        next = atomic_load_explicit(&c->next, memory_order_acquire);
        if (atomic_fetch_sub_explicit(&c->refs, 1, memory_order_acq_rel) == 1) free(c);
    }
    w->cursor = last;
    return n == GATHER && atomic_load_explicit(&last->next, memory_order_acquire);
}

/* Returns 1 if a chunk was appended. */
static int receive(worker *w, conn *c) {
    ssize_t r = recv(c->fd, w->buf, READ_BUF, MSG_DONTWAIT);
    if (r <= 0) {
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop(w, c);
        return 0;
    }
    chunk *k = malloc(sizeof *k + (size_t)r);
    if (!k) { drop(w, c); return 0; }
    memcpy(k->data, w->buf, (size_t)r);
    k->len = (size_t)r;
    atomic_init(&k->refs, nworkers);
    atomic_init(&k->next, NULL);
    pthread_mutex_lock(&tail.lock);
    atomic_store_explicit(&tail.last->next, k, memory_order_release);
    tail.last = k;
    pthread_mutex_unlock(&tail.lock);
    return 1;
}

static void accept_all(worker *self) {
    for (;;) {
        int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                watch_listener(0);
            return;                     /* EAGAIN or transient */
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        worker *to = &workers[dealt++ % nworkers];
        pthread_mutex_lock(&to->inbox_lock);
        int *inbox = grown(to->inbox, &to->inboxcap, to->ninbox + 1, sizeof *inbox);
        int ok = inbox != NULL;
        if (ok) { to->inbox = inbox; inbox[to->ninbox++] = fd; }
        pthread_mutex_unlock(&to->inbox_lock);
        if (!ok) { close(fd); continue; }
        if (to != self) wake(to);       /* our own inbox is read after this batch */
    }
}

static void adopt(worker *w) {
    pthread_mutex_lock(&w->inbox_lock);
    for (int i = 0; i < w->ninbox; i++) {
        int fd = w->inbox[i];
        conn *c = calloc(1, sizeof *c);
        struct epoll_event e = {.events = EPOLLIN, .data.ptr = c};
        conn **live = grown(w->live, &w->livecap, w->nlive + 1, sizeof *live);
        if (live) w->live = live;
        if (!c || !live ||
            epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &e) < 0) {
            free(c); close(fd); continue;
        }
        c->fd = fd; c->idx = w->nlive;
        w->live[w->nlive++] = c;
    }
    w->ninbox = 0;
    pthread_mutex_unlock(&w->inbox_lock);
}

static void *run(void *arg) {
    worker *w = arg;
    struct epoll_event ev[256];
    int more = 0;
    for (;;) {
        int paused = w == workers && accept_paused;
        int n = epoll_wait(w->ep, ev, 256, more ? 0 : paused ? ACCEPT_RETRY_MS : -1);
        if (paused) watch_listener(EPOLLIN);
        int appended = 0;
        for (int i = 0; i < n; i++) {
            void *p = ev[i].data.ptr;
            if (p == &wake_tag) {
                uint64_t count;
                if (read(w->efd, &count, sizeof count) < 0) { /* EAGAIN: already taken */ }
                continue;
            }
            if (p == &listen_tag) { accept_all(w); continue; }
            conn *c = p;
            if (c->fd < 0) continue;    /* dropped earlier in this batch */
            if (ev[i].events & EPOLLOUT) c->writable = 1;
            if (ev[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) appended |= receive(w, c);
        }
        if (appended)
            for (int t = 0; t < nworkers; t++)
                if (&workers[t] != w) wake(&workers[t]);
        /* Taken before the list is read: a chunk appended after this finds
         * the flag clear and wakes us again. */
        atomic_exchange(&w->woken, 0);
        more = pass(w);
        for (int i = 0; i < w->ndead; i++) { free(w->dead[i]->q); free(w->dead[i]); }
        w->ndead = 0;
        adopt(w);
    }
    return NULL;
}

static int default_threads(void) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    return cores <= 2 ? 1 : (cores - 1 < DEFAULT_THREADS_CAP ? cores - 1 : DEFAULT_THREADS_CAP);
}

int main(int argc, char **argv) {
    const char *bind_addr = "127.0.0.1";
    int port = 0, backlog = 5;        /* the hub's backlog, so setup is exercised alike */
    nworkers = default_threads();
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--port")) port = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--bind")) bind_addr = argv[i + 1];
        else if (!strcmp(argv[i], "--backlog")) backlog = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--threads")) nworkers = atoi(argv[i + 1]);
        else { argc = -1; break; }
    }
    if (argc < 0 || argc % 2 == 0 || nworkers < 1 || nworkers > MAX_THREADS) {
        fprintf(stderr, "usage: %s [--port N] [--bind ADDR] [--backlog N] [--threads 1..%d (default: %d here)]\n",
                argv[0], MAX_THREADS, default_threads());
        return 2;
    }
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) { rl.rlim_cur = rl.rlim_max; setrlimit(RLIMIT_NOFILE, &rl); }

    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    if (inet_pton(AF_INET, bind_addr, &sa.sin_addr) != 1) { fprintf(stderr, "lean_mt: bad address %s\n", bind_addr); return 2; }
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t sl = sizeof sa;
    workers = aligned_alloc(LINE, (size_t)nworkers * sizeof *workers);
    tail.last = calloc(1, sizeof *tail.last);
    if (workers) memset(workers, 0, (size_t)nworkers * sizeof *workers);
    if (!workers || !tail.last || lfd < 0 || bind(lfd, (struct sockaddr *)&sa, sizeof sa) < 0 ||
        listen(lfd, backlog) < 0 || getsockname(lfd, (struct sockaddr *)&sa, &sl) < 0) {
        perror("lean_mt"); return 1;
    }
    atomic_init(&tail.last->refs, nworkers);  /* the first cursor of every worker */
    for (int t = 0; t < nworkers; t++) {
        worker *w = &workers[t];
        w->ep = epoll_create1(EPOLL_CLOEXEC);
        w->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        w->buf = malloc(READ_BUF);
        w->cursor = tail.last;
        pthread_mutex_init(&w->inbox_lock, NULL);
        struct epoll_event e = {.events = EPOLLIN, .data.ptr = &wake_tag};
        if (w->ep < 0 || w->efd < 0 || !w->buf || epoll_ctl(w->ep, EPOLL_CTL_ADD, w->efd, &e) < 0) {
            perror("lean_mt"); return 1;
        }
    }
    struct epoll_event le = {.events = EPOLLIN, .data.ptr = &listen_tag};
    epoll_ctl(workers[0].ep, EPOLL_CTL_ADD, lfd, &le);

    /* The workers never see a signal; this thread waits for the one that ends us. */
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, NULL);
    for (int t = 0; t < nworkers; t++) {
        pthread_t id;
        if (pthread_create(&id, NULL, run, &workers[t]) != 0) { perror("lean_mt"); return 1; }
    }
    fprintf(stderr, "lean_mt: listening on %s:%d, %d threads\n", bind_addr, ntohs(sa.sin_port), nworkers);
    int sig;
    sigwait(&ending, &sig);
    return 0;
}
