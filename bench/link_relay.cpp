// A network link on loopback for the transfer benchmark: a TCP relay between the tools and the local
// S3 server that delays every byte by a one-way delay per direction and shares one bandwidth cap per
// direction across all its connections, and counts the bytes it relays.
//
//   zentrova-link-relay --target HOST:PORT [--listen HOST:PORT] [--port-file FILE]
//                       [--delay-ms MS] [--up-delay-ms MS] [--rate MIB_S] [--up-rate MIB_S]
//                       [--window KIB] [--no-handshake] [--stats FILE] [--stats-ms MS]
//                       [--conn-log FILE]
//
// The model, per direction, is a bottleneck of the given rate followed by a wire of the given delay:
// a chunk read from one side is stamped with "now + delay" and written to the other side once that
// time has passed and the direction's token bucket (shared by every connection, refilled at the
// rate) holds tokens for it. Chunks are pipelined: any amount of data can be in flight on the wire,
// so the delay costs one trip, not one window per trip. Each direction of a connection buffers at
// most --window KiB (default 8192); beyond that the relay stops reading from that side and TCP
// pushes back, as a receive window would. Connections take turns for tokens in 64 KiB quanta (a
// fair-queueing bottleneck, so one big transfer does not starve the small replies of another).
// A new connection pays its TCP handshake: the first request bytes are not delivered before
// accept + up + down + up delay (off with --no-handshake). End of stream travels the wire as well.
//
// Delay 0 and rate 0 (the defaults) make a pass-through relay. --delay-ms sets both directions
// (downstream = server to client); --up-delay-ms then overrides the upstream one. --rate caps the
// downstream direction, --up-rate the upstream one (0: no cap).
//
// --stats FILE is rewritten (atomically) at most every --stats-ms (default 100) while bytes move,
// and at exit:
//   down_bytes N / up_bytes N / connections N / max_concurrent N / seconds_active S / requests N
// requests counts the HTTP/1.x request lines the tools sent (a line ending in " HTTP/1.1" read
// upstream; plain HTTP only, the benchmark's S3 server is not behind TLS).
// SIGTERM or SIGINT end the relay: it writes the stats, prints them on stderr and exits 0.
// The listening port is printed on stdout (and written to --port-file) once the relay accepts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using Nanos = int64_t;
constexpr Nanos Second = 1000000000;
constexpr size_t ReadSize = 256 * 1024;
constexpr size_t Quantum = 64 * 1024;
constexpr size_t MinWrite = 64 * 1024; // tokens waited for before a capped write
constexpr int MaxRounds = 64; // rounds of reads and writes before looking at new events again

Nanos now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return Nanos(ts.tv_sec) * Second + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "zentrova-link-relay: %s\n", what.c_str());
    std::exit(2);
}

struct Options
{
    std::string listenHost = "127.0.0.1";
    std::string listenPort = "0";
    std::string targetHost;
    std::string targetPort;
    std::string portFile;
    std::string statsFile;
    std::string connLog;
    Nanos statsInterval = Second / 10;
    double delayMs[2] = {0, 0}; // [down, up]
    double rateMiB[2] = {0, 0};
    size_t window = 8192 * 1024;
    bool handshake = true;
};

// Token bucket of one direction, shared by every connection. Rate 0 means no limit.
// The burst is small (two quanta), so a lone reply pays its time on the link as it would on a real
// one. While the link is backlogged (data due and waiting for tokens), tokens accrue without that
// cap: a relay descheduled for a moment on a busy machine then catches up instead of losing link
// time, as a real link keeps sending whether or not this process runs.
struct Bucket
{
    double rate = 0; // bytes per second
    double burst = 0;
    double tokens = 0;
    Nanos last = 0;
    bool backlogged = false; // set at the end of every pump

    void init(double bytesPerSecond, Nanos t)
    {
        rate = bytesPerSecond;
        burst = 2.0 * Quantum;
        tokens = burst;
        last = t;
    }
    void refill(Nanos t)
    {
        if (rate <= 0)
            return;
        const double cap = backlogged ? std::max(burst, rate) : burst; // at most one second's worth
        tokens = std::min(cap, tokens + rate * double(t - last) / Second);
        last = t;
    }
    size_t available() const { return rate <= 0 ? SIZE_MAX : size_t(std::max(0.0, tokens)); }
    void take(size_t n)
    {
        if (rate > 0)
            tokens -= double(n);
    }
    // When at least `want` bytes will be available.
    Nanos readyAt(size_t want, Nanos t) const
    {
        if (rate <= 0 || tokens >= double(want))
            return t;
        return t + Nanos(std::ceil((double(want) - tokens) / rate * Second));
    }
};

struct Chunk
{
    std::unique_ptr<char[]> data; // null: end of stream
    size_t len = 0;
    size_t off = 0;
    Nanos due = 0;
};

struct Conn;

// One direction of one connection: bytes read from src, written to dst after the delay.
struct Half
{
    Conn *conn = nullptr;
    int dir = 0; // 0 down (server to client), 1 up
    int src = -1;
    int dst = -1;
    std::deque<Chunk> queue;
    size_t queued = 0;
    bool srcEof = false; // end of stream read (queued as a marker)
    bool done = false;   // end of stream delivered (dst shut down for writing)
    uint64_t bytes = 0;
    uint64_t requests = 0; // upstream: request lines seen
    std::string tail;      // upstream: the last bytes read, for a request line cut between reads
};

// Request lines in an upstream read: " HTTP/1.1\r\n" (or 1.0), also when a read cuts through one.
uint64_t countRequestLines(std::string &tail, const char *data, size_t n)
{
    static constexpr char Mark[] = " HTTP/1.";
    constexpr size_t MarkLen = sizeof Mark - 1;
    constexpr size_t LineEnd = MarkLen + 3; // the version digit and CR LF
    std::string text = tail;
    text.append(data, std::min(n, size_t(1) << 20));
    uint64_t found = 0;
    for (size_t at = text.find(Mark); at != std::string::npos; at = text.find(Mark, at + 1)) {
        if (at + LineEnd > text.size())
            break;
        // Only those that end in the new bytes: the tail's were counted by the read before.
        if (at + LineEnd > tail.size() && (text[at + MarkLen] == '1' || text[at + MarkLen] == '0') &&
            text[at + MarkLen + 1] == '\r' && text[at + MarkLen + 2] == '\n')
            ++found;
    }
    tail = text.substr(text.size() > LineEnd - 1 ? text.size() - (LineEnd - 1) : 0);
    return found;
}

struct Endpoint
{
    Conn *conn;
    int fd;
    bool readable = false;
    bool writable = false;
};

struct Conn
{
    uint64_t id = 0;
    Nanos started = 0;
    Nanos earliestUp = 0; // the modelled handshake
    Endpoint client{nullptr, -1};
    Endpoint server{nullptr, -1};
    Half half[2];
    bool dead = false;
    std::string reason;

    Endpoint &endpoint(int fd) { return fd == client.fd ? client : server; }
};

struct Stats
{
    uint64_t bytes[2] = {0, 0};
    uint64_t connections = 0;
    uint64_t concurrent = 0;
    uint64_t maxConcurrent = 0;
    uint64_t requests = 0;
    Nanos firstByte = 0;
    Nanos lastByte = 0;
};

class Relay
{
public:
    explicit Relay(Options o) : m_opt(std::move(o)) {}
    int run();

private:
    void setupListener();
    void resolveTarget();
    void acceptAll(Nanos t);
    void pump(Nanos t);
    bool readSome(Half &h, Nanos t);
    bool writeSome(Half &h, Nanos t, bool &blocked);
    void abort(Conn *c, const char *why);
    void reap();
    Nanos nextWake(Nanos t);
    void writeStats(bool final);

    Options m_opt;
    int m_epoll = -1;
    int m_listen = -1;
    int m_signal = -1;
    sockaddr_storage m_target{};
    socklen_t m_targetLen = 0;
    Bucket m_bucket[2];
    Nanos m_delay[2] = {0, 0};
    std::vector<Conn *> m_conns;
    size_t m_turn = 0;
    uint64_t m_nextId = 1;
    Stats m_stats;
    Nanos m_statsWritten = 0;
    bool m_statsDirty = true;
    FILE *m_connLog = nullptr;
    std::unique_ptr<char[]> m_scratch{new char[ReadSize]};
};

void setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        fail(std::string("fcntl: ") + std::strerror(errno));
}

void Relay::setupListener()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (int e = getaddrinfo(m_opt.listenHost.c_str(), m_opt.listenPort.c_str(), &hints, &res))
        fail("listen address: " + std::string(gai_strerror(e)));
    m_listen = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (m_listen < 0 || bind(m_listen, res->ai_addr, res->ai_addrlen) < 0 || listen(m_listen, 512) < 0)
        fail("listen: " + std::string(std::strerror(errno)));
    freeaddrinfo(res);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
    const int port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&addr)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
    if (!m_opt.portFile.empty()) {
        const std::string tmp = m_opt.portFile + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 || rename(tmp.c_str(), m_opt.portFile.c_str()) != 0)
            fail("cannot write " + m_opt.portFile);
    }
    std::printf("%d\n", port);
    std::fflush(stdout);
}

void Relay::resolveTarget()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    if (int e = getaddrinfo(m_opt.targetHost.c_str(), m_opt.targetPort.c_str(), &hints, &res))
        fail("target address: " + std::string(gai_strerror(e)));
    std::memcpy(&m_target, res->ai_addr, res->ai_addrlen);
    m_targetLen = res->ai_addrlen;
    freeaddrinfo(res);
}

void Relay::acceptAll(Nanos t)
{
    for (;;) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                return;
            if (errno == ECONNABORTED)
                continue;
            std::fprintf(stderr, "zentrova-link-relay: accept: %s\n", std::strerror(errno));
            return;
        }
        // The server is on this machine: a blocking connect completes (or is refused) at once.
        const int up = socket(m_target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (up < 0 || connect(up, reinterpret_cast<sockaddr *>(&m_target), m_targetLen) < 0) {
            std::fprintf(stderr, "zentrova-link-relay: connect to the target: %s\n", std::strerror(errno));
            if (up >= 0)
                close(up);
            const linger hard{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            close(fd);
            continue;
        }
        setNonBlocking(up);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        auto *c = new Conn;
        c->id = m_nextId++;
        c->started = t;
        c->earliestUp = m_opt.handshake ? t + 2 * m_delay[1] + m_delay[0] : t;
        c->client = {c, fd};
        c->server = {c, up};
        for (int d = 0; d < 2; ++d) {
            Half &h = c->half[d];
            h.conn = c;
            h.dir = d;
            h.src = d == 0 ? up : fd;
            h.dst = d == 0 ? fd : up;
        }
        for (Endpoint *e : {&c->client, &c->server}) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            ev.data.ptr = e;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, e->fd, &ev) < 0)
                fail(std::string("epoll_ctl: ") + std::strerror(errno));
        }
        m_conns.push_back(c);
        ++m_stats.connections;
        m_stats.maxConcurrent = std::max(m_stats.maxConcurrent, ++m_stats.concurrent);
        m_statsDirty = true;
    }
}

// Reads once from h.src if it may hold data and the half has room. True if anything happened.
bool Relay::readSome(Half &h, Nanos t)
{
    Conn *c = h.conn;
    Endpoint &src = c->endpoint(h.src);
    if (c->dead || h.srcEof || !src.readable || h.queued >= m_opt.window)
        return false;
    const size_t want = std::min(ReadSize, m_opt.window - h.queued);
    const ssize_t n = recv(h.src, m_scratch.get(), want, 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            src.readable = false;
            return false;
        }
        if (errno == EINTR)
            return true;
        abort(c, h.dir == 0 ? "server read error" : "client read error");
        return true;
    }
    Nanos due = t + m_delay[h.dir];
    if (h.dir == 1)
        due = std::max(due, c->earliestUp);
    if (!h.queue.empty())
        due = std::max(due, h.queue.back().due); // a wire keeps the order
    Chunk chunk;
    chunk.due = due;
    if (n == 0) {
        h.srcEof = true;
        h.queue.push_back(std::move(chunk));
        return true;
    }
    if (h.dir == 1) {
        const uint64_t r = countRequestLines(h.tail, m_scratch.get(), size_t(n));
        h.requests += r;
        m_stats.requests += r;
        m_statsDirty = m_statsDirty || r > 0;
    }
    chunk.data.reset(new char[size_t(n)]);
    std::memcpy(chunk.data.get(), m_scratch.get(), size_t(n));
    chunk.len = size_t(n);
    h.queued += size_t(n);
    h.queue.push_back(std::move(chunk));
    return true;
}

// Writes up to one quantum of due data. True if anything happened.
bool Relay::writeSome(Half &h, Nanos t, bool &starved)
{
    Conn *c = h.conn;
    if (c->dead || h.done || h.queue.empty())
        return false;
    Chunk &head = h.queue.front();
    if (head.due > t)
        return false;
    Endpoint &dst = c->endpoint(h.dst);
    if (!head.data) {
        shutdown(h.dst, SHUT_WR);
        h.done = true;
        h.queue.pop_front();
        return true;
    }
    if (!dst.writable)
        return false;
    Bucket &bucket = m_bucket[h.dir];
    const size_t need = std::min(Quantum, head.len - head.off);
    const size_t available = bucket.available();
    // Waiting for a useful amount of tokens keeps a capped relay from spinning on tiny writes.
    if (available < std::min(need, MinWrite)) {
        starved = true;
        return false;
    }
    const size_t allowed = std::min(need, available);
    const ssize_t n = send(h.dst, head.data.get() + head.off, allowed, MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            dst.writable = false;
            return false;
        }
        if (errno == EINTR)
            return true;
        abort(c, h.dir == 0 ? "client write error" : "server write error");
        return true;
    }
    bucket.take(size_t(n));
    head.off += size_t(n);
    h.queued -= size_t(n);
    h.bytes += uint64_t(n);
    m_stats.bytes[h.dir] += uint64_t(n);
    if (m_stats.firstByte == 0)
        m_stats.firstByte = t;
    m_stats.lastByte = t;
    m_statsDirty = true;
    if (head.off == head.len)
        h.queue.pop_front();
    return true;
}

void Relay::abort(Conn *c, const char *why)
{
    if (c->dead)
        return;
    c->dead = true;
    c->reason = why;
    // The other side learns of it the way it would from a dropped link end: a reset.
    const linger hard{1, 0};
    setsockopt(c->client.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    setsockopt(c->server.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

void Relay::pump(Nanos t)
{
    m_bucket[0].refill(t);
    m_bucket[1].refill(t);
    bool progress = true;
    bool starved[2] = {false, false};
    for (int round = 0; progress && round < MaxRounds; ++round) {
        progress = false;
        const size_t n = m_conns.size();
        for (size_t i = 0; i < n; ++i) {
            Conn *c = m_conns[(m_turn + i) % n];
            for (Half &h : c->half)
                progress |= readSome(h, t);
        }
        starved[0] = starved[1] = false; // waited for in nextWake
        for (size_t i = 0; i < n; ++i) {
            Conn *c = m_conns[(m_turn + i) % n];
            for (Half &h : c->half)
                progress |= writeSome(h, t, starved[h.dir]);
        }
        if (n)
            m_turn = (m_turn + 1) % n;
    }
    m_bucket[0].backlogged = starved[0];
    m_bucket[1].backlogged = starved[1];
    reap();
}

void Relay::reap()
{
    for (size_t i = 0; i < m_conns.size();) {
        Conn *c = m_conns[i];
        if (!c->dead && !(c->half[0].done && c->half[1].done)) {
            ++i;
            continue;
        }
        if (m_connLog) {
            const Nanos t = now();
            std::fprintf(m_connLog, "conn %" PRIu64 " %.3f s down %" PRIu64 " up %" PRIu64 " requests %" PRIu64 " %s\n",
                         c->id, double(t - c->started) / Second, c->half[0].bytes, c->half[1].bytes,
                         c->half[1].requests, c->dead ? c->reason.c_str() : "closed");
        }
        close(c->client.fd);
        close(c->server.fd);
        delete c;
        m_conns[i] = m_conns.back();
        m_conns.pop_back();
        --m_stats.concurrent;
        m_statsDirty = true;
    }
}

Nanos Relay::nextWake(Nanos t)
{
    Nanos wake = INT64_MAX;
    for (Conn *c : m_conns) {
        for (Half &h : c->half) {
            // Left over when pump stopped after MaxRounds.
            if (!c->dead && !h.srcEof && c->endpoint(h.src).readable && h.queued < m_opt.window)
                wake = t;
            if (h.done || h.queue.empty())
                continue;
            const Chunk &head = h.queue.front();
            if (head.due > t) {
                wake = std::min(wake, head.due);
            } else if (head.data && c->endpoint(h.dst).writable) {
                const size_t want = std::min({Quantum, head.len - head.off, MinWrite});
                wake = std::min(wake, m_bucket[h.dir].readyAt(want, t));
            }
        }
    }
    if (m_statsDirty && !m_opt.statsFile.empty())
        wake = std::min(wake, m_statsWritten + m_opt.statsInterval);
    return wake;
}

void Relay::writeStats(bool final)
{
    m_statsDirty = false;
    m_statsWritten = now();
    const double active = m_stats.lastByte > m_stats.firstByte ? double(m_stats.lastByte - m_stats.firstByte) / Second : 0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "down_bytes %" PRIu64 "\nup_bytes %" PRIu64 "\nconnections %" PRIu64 "\nmax_concurrent %" PRIu64
                  "\nseconds_active %.3f\nrequests %" PRIu64 "\n",
                  m_stats.bytes[0], m_stats.bytes[1], m_stats.connections, m_stats.maxConcurrent, active, m_stats.requests);
    if (!m_opt.statsFile.empty()) {
        const std::string tmp = m_opt.statsFile + ".tmp";
        FILE *f = std::fopen(tmp.c_str(), "w");
        if (f) {
            std::fputs(text, f);
            if (std::fclose(f) == 0)
                rename(tmp.c_str(), m_opt.statsFile.c_str());
        }
    }
    if (final) {
        std::fputs(text, stderr);
        if (m_connLog) {
            // A tool that has just exited may leave connections still closing along the delay.
            const Nanos t = now();
            for (const Conn *c : m_conns)
                std::fprintf(m_connLog, "conn %" PRIu64 " %.3f s down %" PRIu64 " up %" PRIu64 " requests %" PRIu64 " open at exit\n",
                             c->id, double(t - c->started) / Second, c->half[0].bytes, c->half[1].bytes, c->half[1].requests);
            std::fflush(m_connLog);
        }
    }
}

int Relay::run()
{
    const Nanos start = now();
    for (int d = 0; d < 2; ++d) {
        m_delay[d] = Nanos(m_opt.delayMs[d] * 1e6);
        m_bucket[d].init(m_opt.rateMiB[d] * 1048576.0, start);
    }
    if (!m_opt.connLog.empty() && !(m_connLog = std::fopen(m_opt.connLog.c_str(), "w")))
        fail("cannot write " + m_opt.connLog);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signal(SIGPIPE, SIG_IGN);
    m_signal = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_signal < 0 || m_epoll < 0)
        fail(std::string("setup: ") + std::strerror(errno));
    resolveTarget();
    setupListener();
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &m_listen;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &ev);
    ev.data.ptr = &m_signal;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_signal, &ev);
    writeStats(false);

    epoll_event events[256];
    for (;;) {
        Nanos t = now();
        const Nanos wake = nextWake(t);
        timespec timeout{};
        timespec *wait = nullptr;
        if (wake != INT64_MAX) {
            const Nanos left = std::max<Nanos>(0, wake - t);
            timeout.tv_sec = left / Second;
            timeout.tv_nsec = left % Second;
            wait = &timeout;
        }
        const int n = epoll_pwait2(m_epoll, events, 256, wait, nullptr);
        if (n < 0 && errno != EINTR)
            fail(std::string("epoll: ") + std::strerror(errno));
        t = now();
        for (int i = 0; i < n; ++i) {
            void *p = events[i].data.ptr;
            if (p == &m_signal) {
                writeStats(true);
                return 0;
            }
            if (p == &m_listen) {
                acceptAll(t);
                continue;
            }
            auto *e = static_cast<Endpoint *>(p);
            const uint32_t what = events[i].events;
            if (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                e->readable = true;
            if (what & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                e->writable = true;
        }
        pump(t);
        if (m_statsDirty && !m_opt.statsFile.empty() && now() - m_statsWritten >= m_opt.statsInterval)
            writeStats(false);
    }
}

void splitHostPort(const std::string &s, std::string &host, std::string &port)
{
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos)
        fail("expected HOST:PORT, got " + s);
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
}

double number(const char *text, const char *what)
{
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end || !(v >= 0))
        fail(std::string("bad value for ") + what + ": " + text);
    return v;
}

} // namespace

int main(int argc, char *argv[])
{
    Options o;
    bool upDelaySet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                fail("missing value for " + a);
            return argv[++i];
        };
        if (a == "--target")
            splitHostPort(value(), o.targetHost, o.targetPort);
        else if (a == "--listen")
            splitHostPort(value(), o.listenHost, o.listenPort);
        else if (a == "--port-file")
            o.portFile = value();
        else if (a == "--stats")
            o.statsFile = value();
        else if (a == "--stats-ms")
            o.statsInterval = Nanos(number(value(), "--stats-ms") * 1e6);
        else if (a == "--conn-log")
            o.connLog = value();
        else if (a == "--delay-ms") {
            o.delayMs[0] = number(value(), "--delay-ms");
            if (!upDelaySet)
                o.delayMs[1] = o.delayMs[0];
        } else if (a == "--up-delay-ms") {
            o.delayMs[1] = number(value(), "--up-delay-ms");
            upDelaySet = true;
        } else if (a == "--rate")
            o.rateMiB[0] = number(value(), "--rate");
        else if (a == "--up-rate")
            o.rateMiB[1] = number(value(), "--up-rate");
        else if (a == "--window")
            o.window = size_t(number(value(), "--window") * 1024);
        else if (a == "--no-handshake")
            o.handshake = false;
        else if (a == "-h" || a == "--help") {
            std::printf("usage: zentrova-link-relay --target HOST:PORT [--listen HOST:PORT] [--port-file FILE]\n"
                        "       [--delay-ms MS] [--up-delay-ms MS] [--rate MIB_S] [--up-rate MIB_S] [--window KIB]\n"
                        "       [--no-handshake] [--stats FILE] [--stats-ms MS] [--conn-log FILE]\n");
            return 0;
        } else
            fail("unknown option " + a);
    }
    if (o.targetHost.empty())
        fail("--target HOST:PORT is required");
    if (o.window < 64 * 1024)
        fail("--window must be at least 64 KiB");
    return Relay(std::move(o)).run();
}
