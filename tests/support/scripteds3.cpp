// Plain BSD sockets rather than QTcpSocket: the faults need what Qt does not offer (a reset through
// SO_LINGER, a stalled send given up from another thread), and no event loop is involved.
// Winsock offers the same calls under other names; the few differences sit in the helpers below.
#include "tests/support/scripteds3.h"

#include "tests/support/serviceprocess.h"

#include <QCryptographicHash>

#ifdef Q_OS_WIN
#include <sys/types.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace {

#ifdef Q_OS_WIN

constexpr int MSG_NOSIGNAL = 0;
constexpr int SHUT_RDWR = SD_BOTH;
constexpr int EINTR_OR_NEVER = -1; // Winsock calls are not interrupted by signals

int openSocket()
{
    // A function-local static runs WSAStartup once even if threads race here; a failure is
    // remembered and makes each later call return -1.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return -1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Mapped to -1 so that the shared code can test fd < 0 on both platforms.
    return s == INVALID_SOCKET ? -1 : int(s);
}
void closeSocket(int fd) { ::closesocket(SOCKET(fd)); }
int lastSocketError() { return WSAGetLastError(); }
// A time-out and a failed poll both give false. True does not promise data either: a hang-up or
// socket error also ends the wait, and the next call on the socket reports it.
bool waitFor(int fd, short events, int timeoutMs)
{
    WSAPOLLFD ready{SOCKET(fd), events, 0};
    return ::WSAPoll(&ready, 1, timeoutMs) > 0;
}
int acceptSocket(int fd)
{
    const SOCKET s = ::accept(SOCKET(fd), nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return -1;
    // An accepted socket has to be non-blocking, because sendSome() and receiveSome() depend on
    // the would-block error to get back to their check of `dropping`.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return int(s);
}
bool wouldBlock(int code) { return code == WSAEWOULDBLOCK; }
QString socketErrorText(int code) { return QStringLiteral("Winsock error %1").arg(code); }
#else
constexpr int EINTR_OR_NEVER = EINTR;
int openSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void closeSocket(int fd) { ::close(fd); }
int lastSocketError() { return errno; }
bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd ready{fd, events, 0};
    return ::poll(&ready, 1, timeoutMs) > 0;
}
// Sets both flags in the accept call itself; the listening socket stays blocking, as it is only
// accepted from after a successful waitFor().
int acceptSocket(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }
bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
QString socketErrorText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }
#endif

// Connection sockets do not block: every wait is a poll in short slices that also watches
// `dropping`, so stop() ends each connection thread whatever it waits for. (Winsock, unlike Linux,
// does not wake a recv() or send() blocked in another thread when shutdown() is called.)
constexpr int WaitSliceMs = 50;

// Sends at least one byte, or returns the failed result of send(). Once `dropping` is set, a
// would-block error is returned like any other failure, so callers give up instead of waiting on.
ssize_t sendSome(int fd, const char *data, qint64 size, const std::atomic<bool> &dropping)
{
    for (;;) {
        // Without MSG_NOSIGNAL a client that has already closed would end the whole test program
        // with SIGPIPE on Linux.
        const ssize_t n = ::send(fd, data, decltype(sizeof 0)(size), MSG_NOSIGNAL);
        if (n >= 0 || !wouldBlock(lastSocketError()) || dropping.load())
            return n;
        waitFor(fd, POLLOUT, WaitSliceMs);
    }
}

// Returns 0 when the peer has closed in an orderly way, a negative value on failure or when
// `dropping` is set while nothing has arrived.
ssize_t receiveSome(int fd, char *data, int size, const std::atomic<bool> &dropping)
{
    for (;;) {
        const ssize_t n = ::recv(fd, data, decltype(sizeof 0)(size), 0);
        if (n >= 0 || !wouldBlock(lastSocketError()) || dropping.load())
            return n;
        waitFor(fd, POLLIN, WaitSliceMs);
    }
}

template<typename Value>
void setOption(int fd, int level, int name, const Value &value)
{
    ::setsockopt(fd, level, name, reinterpret_cast<const char *>(&value), sizeof value);
}

// Bodies go out in pieces of this size, so every fault can cut in the middle of a large object.
constexpr qint64 Piece = 64 * 1024;
constexpr qsizetype MaxHeadSize = 64 * 1024;

const QByteArray &filler()
{
    // One constant block shared by all connection threads; Reply::piece() hands out views of it,
    // so it must never change.
    static const QByteArray bytes(Piece, 'x');
    return bytes;
}

// S3's ETag of an object uploaded in one part: its MD5 in quotes.
QByteArray etagOf(const QByteArray &object)
{
    return '"' + QCryptographicHash::hash(object, QCryptographicHash::Md5).toHex() + '"';
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Lets a test script any status. The 302 of a Redirect fault takes this path as well and goes
    // out as "302 Scripted".
    default: return "Scripted";
    }
}

// The codes S3 itself sends with these statuses, so that the client's retry rules see real names.
QByteArray errorCode(int status)
{
    switch (status) {
    case 400: return "InvalidRequest";
    case 403: return "AccessDenied";
    case 404: return "NoSuchKey";
    case 416: return "InvalidRange";
    case 501: return "NotImplemented";
    case 503: return "SlowDown";
    default: return "InternalError";
    }
}

QByteArray errorXml(const QByteArray &code, const QString &resource)
{
    // The resource is escaped because an object key may contain characters such as & or <, which
    // would break the XML. The code comes from literals in this file and needs no escaping.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>Scripted "
        + code + "</Message><Resource>" + resource.toHtmlEscaped().toUtf8()
        + "</Resource><RequestId>scripted</RequestId></Error>";
}

QByteArray aclXml()
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
           "<Owner><ID>scripted</ID><DisplayName>scripted</DisplayName></Owner><AccessControlList><Grant>"
           "<Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"CanonicalUser\">"
           "<ID>scripted</ID><DisplayName>scripted</DisplayName></Grantee><Permission>FULL_CONTROL</Permission>"
           "</Grant></AccessControlList></AccessControlPolicy>";
}

// "bytes=a-b" or "bytes=a-"; anything else is answered as if there were no Range, as S3 does.
bool parseRange(const QByteArray &header, qint64 &first, qint64 &last)
{
    if (!header.startsWith("bytes="))
        return false;
    // "bytes=-5" fails below because its first half is empty, and "bytes=0-1,5-6" splits into
    // three parts and is refused here. first and last may have been changed even when the result
    // is false.
    const QList<QByteArray> ends = header.mid(6).split('-');
    bool okFirst = false;
    bool okLast = true;
    if (ends.size() != 2)
        return false;
    first = ends.at(0).toLongLong(&okFirst);
    // An open end becomes the largest qint64; replyFor() later clips it to the object, so
    // "bytes=100-" on 1000 bytes ends at 999.
    last = ends.at(1).isEmpty() ? std::numeric_limits<qint64>::max() : ends.at(1).toLongLong(&okLast);
    return okFirst && okLast && first >= 0 && first <= last;
}

// Bytes written before the socket failed; short of `data.size()` only when the peer is gone.
qint64 writeAll(int fd, QByteArrayView data, const std::atomic<bool> &dropping)
{
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = sendSome(fd, data.data() + written, data.size() - written, dropping);
        // An interrupted call wrote nothing, so the same piece is simply tried again.
        if (n < 0 && lastSocketError() == EINTR_OR_NEVER)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    return written;
}

} // namespace

// Held by shared_ptr in m_connections and in the thread's own lambda, so it stays alive until the
// thread ends even after stop() has taken it off the list.
struct ScriptedS3::Connection
{
    int fd = -1;
    // Copied into each Request, so a test can see which requests travelled over the same kept-open
    // connection.
    int serial = 0;
    std::thread thread;
    bool finished = false;   // under m_mutex; the fd is closed then
};

// One object serves all requests of a connection in turn: read() refills the parsed fields, then
// serve() sets the bookkeeping fields for the new record.
struct ScriptedS3::Incoming
{
    QByteArray method;
    QString bucket;
    QString key;
    QByteArray query;
    QByteArray range;
    QByteArray ifNoneMatch;
    bool close = false;      // "Connection: close"
    int connection = 0;
    bool finished = false;   // no longer counted as in progress
    qsizetype record = -1;   // index in m_requests while m_recordEpoch is still `epoch`
    quint64 epoch = 0;

    // One request head (and any body, skipped) from the socket; false when the peer is gone.
    bool read(int fd, QByteArray &buffer, const std::atomic<bool> &dropping)
    {
        qsizetype end = -1;
        char chunk[16384];
        while ((end = buffer.indexOf("\r\n\r\n")) < 0) {
            // Bounds a head that never ends. The check comes before the read, so the buffer may
            // exceed the limit by up to one 16 KiB chunk.
            if (buffer.size() > MaxHeadSize)
                return false;
            const ssize_t n = receiveSome(fd, chunk, sizeof chunk, dropping);
            if (n < 0 && lastSocketError() == EINTR_OR_NEVER)
                continue;
            if (n <= 0)
                return false;
            buffer.append(chunk, qsizetype(n));
        }
        // Splitting at '\n' leaves a '\r' on each line; the trimmed() calls below remove it.
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        // What follows the blank line stays in the buffer: it is the start of the body or already
        // the next request.
        buffer.remove(0, end + 4);
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() < 2)
            return false;
        method = requestLine.at(0);
        QByteArray target = requestLine.at(1);
        // "/assets/a%20b/c.txt?acl" becomes bucket "assets", key "a b/c.txt" and query "acl". The
        // query is cut off before percent-decoding, so an encoded question mark in a key remains
        // part of the key.
        const qsizetype question = target.indexOf('?');
        query = question < 0 ? QByteArray() : target.mid(question + 1);
        target.truncate(question < 0 ? target.size() : question);
        const qsizetype slash = target.indexOf('/', 1);
        bucket = QString::fromUtf8(QByteArray::fromPercentEncoding(target.mid(1, slash < 0 ? -1 : slash - 1)));
        key = slash < 0 ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(target.mid(slash + 1)));
        // These would otherwise carry over from the previous request on this connection.
        range.clear();
        ifNoneMatch.clear();
        close = false;
        qint64 bodyLength = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines.at(i).indexOf(':');
            // Header names are case-insensitive, so they are compared in lower case.
            const QByteArray name = lines.at(i).left(colon).trimmed().toLower();
            const QByteArray value = lines.at(i).mid(colon + 1).trimmed();
            if (name == "range")
                range = value;
            else if (name == "if-none-match")
                ifNoneMatch = value;
            else if (name == "connection")
                close = value.toLower() == "close";
            else if (name == "content-length")
                bodyLength = value.toLongLong();
        }
        // The body has to be consumed although nobody uses it, or its bytes would be parsed as the
        // next request head.
        while (buffer.size() < bodyLength) {
            const ssize_t n = receiveSome(fd, chunk, sizeof chunk, dropping);
            if (n <= 0)
                return false;
            buffer.append(chunk, qsizetype(n));
        }
        buffer.remove(0, qsizetype(bodyLength));
        return true;
    }
};

// After the head: `length` bytes of `data` from `offset`, then filler up to `total` bytes in all
// (-1: filler without end). Large objects are sliced in place, never copied.
struct ScriptedS3::Reply
{
    int status = 200;
    QByteArray headers;             // lines beyond the framing ones, each ending in "\r\n"
    QByteArray data;
    qint64 offset = 0;
    qint64 length = 0;
    // May exceed `length`: a 1000-byte object with a LongerBody fault of 500 has length 1000 and
    // total 1500, the last 500 bytes being filler.
    qint64 total = 0;
    qint64 contentLength = 0;       // announced; -1: chunked
    bool withBody = true;
    qint64 stopAfter = -1;          // body bytes before the connection ends
    bool reset = false;
    // 0 sends without pacing.
    qint64 bytesPerSecond = 0;
    bool close = false;

    // Sets a consistent reply in which announced, real and total length agree; the faults in
    // replyFor() then change single fields to break that agreement.
    void setBody(const QByteArray &bytes, qint64 from, qint64 count)
    {
        data = bytes;
        offset = from;
        length = count;
        total = count;
        contentLength = count;
    }
    QByteArrayView piece(qint64 position, qint64 most) const
    {
        // A piece never spans object and filler: with length 100, position 90 and most 64 it
        // returns the last 10 object bytes, and the next call starts the filler. The caller must
        // go by the size returned, not by `most`.
        if (position < length)
            return QByteArrayView(data).sliced(offset + position, std::min(most, length - position));
        return QByteArrayView(filler()).first(std::min(most, Piece));
    }
};

ScriptedS3::ScriptedS3()
{
    // Started once, so the times in the records run on across stop() and restart().
    m_clock.start();
    ServiceProcess::keepLoopbackOffProxies();
}

ScriptedS3::~ScriptedS3()
{
    stop();
    // A stop() made by a connection thread leaves that thread for the next stop() to join.
    std::list<std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_connections);
    }
    // Joined without m_mutex, because a connection thread needs that mutex for its last step.
    for (const auto &connection : left)
        connection->thread.join();
}

bool ScriptedS3::start()
{
    std::lock_guard lifecycle(m_lifecycle);
    if (m_running.load())
        return true;
    const int fd = openSocket();
    const int one = 1;
    // The dropped connections sit in TIME_WAIT on this side; a restart must still get its port.
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free one. The result is stored below, so a later start()
    // binds the same port and endpoint() stays valid across a restart.
    address.sin_port = htons(m_port.load());
    socklen_t addressLength = sizeof address;
    // A failed openSocket() is caught here as well; getsockname() reads back the port that was
    // really bound.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &addressLength) != 0) {
        std::lock_guard lock(m_mutex);
        m_errorText = QStringLiteral("cannot listen on 127.0.0.1:%1: %2")
                          .arg(m_port.load()).arg(socketErrorText(lastSocketError()));
        if (fd >= 0)
            closeSocket(fd);
        return false;
    }
    m_port.store(ntohs(address.sin_port));
    m_listenFd = fd;
    {
        std::lock_guard lock(m_mutex);
        // Both flags must be down before the accept thread exists: it would return at once on
        // m_stopping, and connections would give up on m_dropping.
        m_stopping = false;
    }
    m_dropping.store(false);
    m_acceptThread = std::thread([this, fd] { acceptConnections(fd); });
    m_running.store(true);
    return true;
}

void ScriptedS3::stop()
{
    // Held for the whole shutdown, so start() cannot slip in between the steps. The order is:
    // refuse new connections, wake waiting requests, then cut and join the existing connections.
    std::lock_guard lifecycle(m_lifecycle);
    if (!m_running.load())
        return;
    {
        std::lock_guard lock(m_mutex);
        // Set under m_mutex, so a thread in pause(), gather() or waitForRelease() cannot check its
        // condition, miss the change and then go to sleep.
        m_stopping = true;
        ::shutdown(m_listenFd, SHUT_RDWR);
    }
    m_wake.notify_all();
    // After this join nothing adds to m_connections or uses the listening socket, so the socket
    // can be closed and the list emptied.
    m_acceptThread.join();
    closeSocket(m_listenFd);
    m_listenFd = -1;

    // No new connections from here on. Every connection thread sees m_dropping within a wait slice.
    m_dropping.store(true);
    // Entries move to a local list so that the joins happen without m_mutex, which the ending
    // threads still need.
    std::list<std::shared_ptr<Connection>> dropped;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            // The descriptor of a finished connection is closed and its number may already belong
            // to another socket, which a shutdown() would hit.
            if (!(*it)->finished)
                ::shutdown((*it)->fd, SHUT_RDWR);
            // The cut callback runs on a connection thread and may call stop(); a thread cannot
            // join itself.
            if ((*it)->thread.get_id() == std::this_thread::get_id()) {
                ++it;
            } else {
                dropped.push_back(*it);
                it = m_connections.erase(it);
            }
        }
    }
    for (const auto &connection : dropped)
        connection->thread.join();
    m_running.store(false);
}

bool ScriptedS3::restart()
{
    // Neither step touches objects, faults or records, so everything a test has set up is still
    // there after a restart.
    stop();
    return start();
}

QString ScriptedS3::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

Aws::Client::ClientConfiguration ScriptedS3::clientConfiguration() const
{
    Aws::Client::ClientConfiguration configuration;
    configuration.region = "eu-central-1";
    configuration.endpointOverride = endpoint().toStdString();
    // Generous limits: a loaded test machine must not turn into network errors the test did not script.
    configuration.connectTimeoutMs = 5000;
    configuration.requestTimeoutMs = 30000;
    return configuration;
}

Aws::Auth::AWSCredentials ScriptedS3::credentials() const
{
    // The Authorization header is not evaluated by the server, so these only need to be something
    // a client can sign with.
    return Aws::Auth::AWSCredentials("SCRIPTED", "SCRIPTED");
}

QString ScriptedS3::errorText() const
{
    std::lock_guard lock(m_mutex);
    return m_errorText;
}

void ScriptedS3::createBucket(const QString &bucket)
{
    std::lock_guard lock(m_mutex);
    // The subscript creates an empty bucket; one that exists keeps its objects.
    m_buckets[bucket];
}

void ScriptedS3::putObject(const QString &bucket, const QString &key, const QByteArray &bytes)
{
    // Hashed before taking the lock, so a large object does not hold up running connections.
    const QByteArray etag = etagOf(bytes);
    std::lock_guard lock(m_mutex);
    // Object and ETag change under one lock, so replyFor() cannot pair new bytes with an old ETag.
    // A missing bucket is created on the way.
    m_buckets[bucket].insert(key, bytes);
    m_etags[bucket].insert(key, etag);
}

void ScriptedS3::removeObject(const QString &bucket, const QString &key)
{
    std::lock_guard lock(m_mutex);
    m_buckets[bucket].remove(key);
    m_etags[bucket].remove(key);
}

void ScriptedS3::addFault(const QString &key, const Fault &fault)
{
    std::lock_guard lock(m_mutex);
    // Faults of one key queue up, and takeFault() uses the first that suits the request. The key
    // "*" applies to any request that finds no suitable fault under its own key.
    m_faults[key].append(fault);
}

void ScriptedS3::clearFaults()
{
    std::lock_guard lock(m_mutex);
    m_faults.clear();
    // Gather faults added later start counting from zero again. Requests already held are not
    // freed by this; that takes releaseHeld() or stop().
    m_gathered = 0;
    m_gatherGaveUp = false;
}

void ScriptedS3::releaseHeld()
{
    {
        std::lock_guard lock(m_mutex);
        // Frees the requests held at this moment. One that arrives afterwards remembers the new
        // generation and waits for the next call.
        ++m_releaseGeneration;
    }
    m_wake.notify_all();
}

int ScriptedS3::heldCount() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

void ScriptedS3::setCutAfterBytes(qint64 bytes, std::function<void()> callback)
{
    std::lock_guard lock(m_mutex);
    // Counts from now: with 1000 bytes sent so far, a value of 500 fires at 1500. m_bodyBytesEver
    // is used because resetCounters() leaves it alone.
    m_cutAt = m_bodyBytesEver + bytes;
    m_cutCallback = std::move(callback);
}

QList<ScriptedS3::Request> ScriptedS3::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

QList<ScriptedS3::Request> ScriptedS3::requestsFor(const QString &key) const
{
    QList<Request> result = requests();
    result.removeIf([&key](const Request &request) { return request.key != key; });
    return result;
}

qint64 ScriptedS3::bodyBytesSent() const
{
    std::lock_guard lock(m_mutex);
    return m_bodyBytes;
}

qint64 ScriptedS3::bodyBytesSent(const QString &key) const
{
    std::lock_guard lock(m_mutex);
    return m_bodyBytesPerKey.value(key);
}

int ScriptedS3::maxConcurrentRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_maxInProgress;
}

void ScriptedS3::resetCounters()
{
    std::lock_guard lock(m_mutex);
    m_requests.clear();
    // Requests still running hold an index into the list just cleared; the new epoch stops them
    // from writing to a record that is gone or belongs to another request.
    ++m_recordEpoch;
    m_bodyBytes = 0;
    m_bodyBytesPerKey.clear();
    // Requests still in progress count towards the new maximum, so it starts from their number
    // rather than from 0.
    m_maxInProgress = m_inProgress;
}

void ScriptedS3::acceptConnections(int listenFd)
{
    for (;;) {
        // The time-out only backs up stop()'s shutdown(), which already wakes poll() on Linux.
        const int fd = waitFor(listenFd, POLLIN, 100) ? acceptSocket(listenFd) : -1;
        // Held from the check of m_stopping until the connection is listed, so stop() finds every
        // accepted connection in m_connections.
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0)
                closeSocket(fd);
            return;
        }
        // Threads that ended are joined here; each marks itself finished as its very last step.
        m_connections.remove_if([](const std::shared_ptr<Connection> &connection) {
            // Joining under m_mutex cannot deadlock, because `finished` is set under that mutex
            // and the thread does not take it again.
            if (connection->finished)
                connection->thread.join();
            return connection->finished;
        });
        // Comes after the clean-up, so ended threads are also collected while no client connects.
        if (fd < 0)
            continue;
        const int one = 1;
        // Drip-fed and cut bodies must leave in the pieces they were written in.
        setOption(fd, IPPROTO_TCP, TCP_NODELAY, one);
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->serial = ++m_connectionsAccepted;
        // Started under m_mutex, so the thread cannot mark itself finished before it is in the
        // list.
        connection->thread = std::thread([this, connection] { serveConnection(*connection); });
        m_connections.push_back(connection);
    }
}

void ScriptedS3::serveConnection(Connection &connection)
{
    // Lives as long as the connection, since one read may also bring the beginning of the next
    // request.
    QByteArray buffer;
    Incoming request;
    request.connection = connection.serial;
    while (request.read(connection.fd, buffer, m_dropping) && serve(connection.fd, request)) {
    }
    std::lock_guard lock(m_mutex);
    // Closing and marking happen under one lock, so stop() never calls shutdown() on a descriptor
    // that is already closed.
    closeSocket(connection.fd);
    connection.finished = true;
}

// Handles one request: take a fault, record the request, wait if the fault says so, then reply.
// The result says whether the connection may carry another request.
bool ScriptedS3::serve(int fd, Incoming &request)
{
    const std::optional<Fault> fault = takeFault(request);
    {
        std::lock_guard lock(m_mutex);
        request.epoch = m_recordEpoch;
        // The size before the append is the index of the new record.
        request.record = m_requests.size();
        request.finished = false;
        m_requests.append(Request{request.method, request.bucket, request.key, request.query, request.range,
                                  m_clock.elapsed(), request.connection, 0, 0,
                                  fault ? std::optional(fault->kind) : std::nullopt, request.ifNoneMatch});
        m_maxInProgress = std::max(m_maxInProgress, ++m_inProgress);
    }
    // The waits come after the recording, so a test can already find a held request in requests().
    // An answer of false means the server is stopping, and no reply is sent.
    bool answer = true;
    if (fault && fault->kind == Fault::Hold)
        answer = waitForRelease();
    else if (fault && fault->kind == Fault::Delay)
        answer = pause(fault->value);
    else if (fault && fault->kind == Fault::Gather)
        answer = gather(int(fault->value));
    const bool keepOpen = answer && sendReply(fd, request, replyFor(request, fault)) && !request.close;
    // Catches replies that were cut or failed; for a complete one sendReply() has already done it
    // and this call does nothing.
    finish(request);
    return keepOpen;
}

void ScriptedS3::finish(Incoming &request)
{
    // Makes a second call harmless, so the request is taken off m_inProgress exactly once. The
    // flag is used by its own connection thread alone and needs no lock.
    if (std::exchange(request.finished, true))
        return;
    std::lock_guard lock(m_mutex);
    --m_inProgress;
}

std::optional<ScriptedS3::Fault> ScriptedS3::takeFault(const Incoming &request)
{
    const bool get = request.method == "GET";
    qint64 first = 0;
    qint64 last = 0;
    const bool ranged = get && parseRange(request.range, first, last);
    // A fault that does not suit the request stays in the queue: a HEAD passes over a
    // TruncateBody, which then meets the following GET.
    auto applies = [&](Fault::Kind kind) {
        switch (kind) {
        case Fault::HeadLength: return request.method == "HEAD" && !request.key.isEmpty();
        case Fault::IgnoreRange: case Fault::WrongContentRange: return ranged;
        case Fault::Status: case Fault::HugeErrorBody: case Fault::Hold: case Fault::Delay:
        case Fault::RetryAfter: case Fault::Redirect: return true;
        default: return get;   // the kinds that shape a body
        }
    };
    std::lock_guard lock(m_mutex);
    for (const QString &key : {request.key, QStringLiteral("*")}) {
        const auto list = m_faults.find(key);
        if (list == m_faults.end())
            continue;
        for (qsizetype i = 0; i < list->size(); ++i) {
            Fault &fault = (*list)[i];
            // A count of 0 makes a fault inert, a negative count keeps it for good, and a positive
            // one is used up: with 2 it is taken twice and removed the second time.
            if (fault.times == 0 || !applies(fault.kind))
                continue;
            // Copied first, because removeAt() invalidates the reference.
            const Fault taken = fault;
            if (fault.times > 0 && --fault.times == 0)
                list->removeAt(i);
            return taken;
        }
    }
    return std::nullopt;
}

// Builds the regular S3 answer first and lets the fault alter it afterwards, so a fault only has
// to describe its difference.
ScriptedS3::Reply ScriptedS3::replyFor(const Incoming &request, const std::optional<Fault> &fault) const
{
    const Fault::Kind kind = fault ? fault->kind : Fault::Hold;   // Hold: nothing left to change
    const bool head = request.method == "HEAD";
    const QString resource = QLatin1Char('/') + request.bucket + QLatin1Char('/') + request.key;
    Reply reply;
    reply.withBody = !head;
    // Replaces status, headers and body together, so extra headers have to be appended after the
    // call. withBody is left alone, so a HEAD still gets no body.
    auto fail = [&](int status, const QByteArray &code) {
        reply.status = status;
        reply.headers = "Content-Type: application/xml\r\n";
        const QByteArray body = errorXml(code, resource);
        reply.setBody(body, 0, body.size());
    };

    bool bucketExists = false;
    bool objectExists = false;
    QByteArray object;
    QByteArray etag;
    {
        std::lock_guard lock(m_mutex);
        etag = m_etags.value(request.bucket).value(request.key);
        const auto bucket = m_buckets.constFind(request.bucket);
        bucketExists = bucket != m_buckets.cend();
        objectExists = bucketExists && bucket->contains(request.key);
        // QByteArray shares its data, so this copy is cheap under the lock, and the reply keeps
        // its bytes even if putObject() replaces the object while it is being sent.
        object = objectExists ? bucket->value(request.key) : QByteArray();
    }
    const qint64 size = object.size();
    qint64 first = 0;
    qint64 last = 0;
    if (request.method != "GET" && !head) {
        fail(501, "NotImplemented");
    } else if (!bucketExists) {
        fail(404, "NoSuchBucket");
    } else if (request.key.isEmpty()) {
        if (request.query == "acl" && !head) {
            reply.headers = "Content-Type: application/xml\r\n";
            reply.setBody(aclXml(), 0, aclXml().size());
        } else if (!head) {
            fail(501, "NotImplemented");   // listings are not scripted
        }
    } else if (!objectExists) {
        fail(404, "NoSuchKey");
    } else if (!head && kind != Fault::IgnoreRange && parseRange(request.range, first, last)) {
        // Also true for any range on an empty object.
        if (first >= size) {
            fail(416, "InvalidRange");
            reply.headers += "Content-Range: bytes */" + QByteArray::number(size) + "\r\n";
        } else {
            // For 1000 bytes, "bytes=900-2000" is clipped to 900-999 and sends 100 bytes. A
            // WrongContentRange value of 10 would announce 910-1009 while still sending the bytes
            // from 900 to 999.
            last = std::min(last, size - 1);
            const qint64 shift = kind == Fault::WrongContentRange ? fault->value : 0;
            reply.status = 206;
            reply.headers = "Content-Type: application/octet-stream\r\nContent-Range: bytes "
                + QByteArray::number(first + shift) + '-' + QByteArray::number(last + shift) + '/'
                + QByteArray::number(size) + "\r\n";
            reply.setBody(object, first, last - first + 1);
        }
    } else if (!request.ifNoneMatch.isEmpty() && request.ifNoneMatch == etag
               && kind != Fault::IgnoreConditional) {
        // Reached only when the header equals the ETag exactly, quotes included; a list of tags or
        // "*" gets the full object.
        reply.status = 304;
        reply.withBody = false;
        reply.contentLength = 0;
    } else {
        reply.headers = "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
        reply.setBody(object, 0, size);
    }
    // Added before the faults act, so those that only reshape the body keep the ETag, while those
    // that replace the headers lose it.
    if (objectExists && reply.status < 400)
        reply.headers += "ETag: " + etag + "\r\n";

    switch (kind) {
    case Fault::Status:
        fail(int(fault->value), errorCode(int(fault->value)));
        break;
    case Fault::RetryAfter:
        fail(503, errorCode(503));
        reply.headers += "Retry-After: " + QByteArray::number(fault->value) + "\r\n";
        break;
    case Fault::Redirect:
        fail(302, "Found");
        reply.headers += "Location: http://127.0.0.1:" + QByteArray::number(fault->value) + resource.toUtf8() + "\r\n";
        break;
    case Fault::HugeErrorBody:
        fail(500, "InternalError");
        // Only the opening of an error document is real; filler brings it to the scripted size, so
        // the Message element is never closed.
        reply.setBody("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>", 0, 0);
        reply.length = std::min(reply.data.size(), fault->value);
        reply.total = reply.contentLength = fault->value;
        break;
    case Fault::HeadLength:
        reply.contentLength = fault->value;
        break;
    case Fault::AnnouncedLength:
        if (!head) {
            // For a 1000-byte object and a value of 5000 the head promises 5000 bytes, 1000
            // follow, and the connection ends. A value below the object's size sends just that
            // many bytes.
            reply.contentLength = reply.total = fault->value;
            reply.stopAfter = std::min(fault->value, reply.length);
            reply.close = true;
        }
        break;
    case Fault::TruncateBody:
        // Content-Length still announces the whole body, which is how the client can notice the
        // cut.
        reply.stopAfter = fault->value;
        reply.close = true;
        break;
    case Fault::ResetMidBody:
        reply.stopAfter = fault->value;
        reply.reset = reply.close = true;
        break;
    case Fault::LongerBody:
        // Chunked, because with a Content-Length the client would stop reading there and never see
        // the surplus.
        reply.contentLength = -1;
        reply.total = reply.length + fault->value;
        break;
    case Fault::DripFeed:
        reply.bytesPerSecond = fault->value;
        break;
    case Fault::ChunkedEndless:
        // Sends the whole object even when a range was asked for, then filler until the client
        // leaves or the server stops.
        reply.status = 200;
        reply.headers = "Content-Type: application/octet-stream\r\n";
        reply.setBody(object, 0, size);
        reply.contentLength = reply.total = -1;
        reply.bytesPerSecond = fault->value;
        reply.close = true;
        break;
    default:   // the range kinds acted above, Hold, Delay and Gather before the reply
        break;
    }
    return reply;
}

// Counters move before the bytes they count are written, and a request stops counting as in progress
// before its last byte goes out: once a client holds a whole reply, the records already show it.
bool ScriptedS3::sendReply(int fd, Incoming &request, const Reply &reply)
{
    const bool chunked = reply.contentLength < 0;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n"
        + reply.headers + "x-amz-request-id: scripted\r\n"
        + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                   : "Content-Length: " + QByteArray::number(reply.contentLength) + "\r\n")
        + (reply.close ? "Connection: close\r\n" : "") + "\r\n";
    {
        std::lock_guard lock(m_mutex);
        // The record may have been cleared by resetCounters() while the request was waiting; its
        // index is only valid within the same epoch.
        if (request.epoch == m_recordEpoch)
            m_requests[request.record].status = reply.status;
    }
    if (!reply.withBody || (reply.total == 0 && !chunked))
        finish(request);
    if (writeAll(fd, head, m_dropping) < head.size())
        return false;
    // A HEAD or 304 ends with its head, whatever length that announced.
    if (!reply.withBody)
        return !reply.close;

    qint64 end = reply.total;
    // The cut counts only if it lies before the regular end or if the body has none; a value
    // beyond the body lets it go out whole.
    if (reply.stopAfter >= 0 && (end < 0 || reply.stopAfter < end))
        end = reply.stopAfter;
    qint64 sent = 0;
    while (end < 0 || sent < end) {
        qint64 most = end < 0 ? Piece : std::min(Piece, end - sent);
        if (reply.bytesPerSecond > 0) {
            // Ten pieces a second, each after its share of the time, so the rate is never exceeded.
            most = std::min(most, std::max<qint64>(1, reply.bytesPerSecond / 10));
            // At 50000 bytes a second this sends 5000 bytes after each 100 ms; at 5 a second, one
            // byte after each 200 ms. False means that stop() interrupted the pause.
            if (!pause(most * 1000 / reply.bytesPerSecond))
                return false;
        }
        const QByteArrayView piece = reply.piece(sent, most);
        // Each piece is one chunk led by its size in hexadecimal: a full piece of 65536 bytes
        // starts with "10000".
        if (chunked && writeAll(fd, QByteArray::number(piece.size(), 16) + "\r\n", m_dropping) <= 0)
            return false;
        account(request, piece.size());
        if (!chunked && end == reply.total && sent + piece.size() == end)
            finish(request);
        const qint64 written = writeAll(fd, piece, m_dropping);
        if (written < piece.size()) {
            // Takes back what was counted in advance: if only 20000 of 65536 bytes were written,
            // this adds -45536.
            account(request, written - piece.size());
            return false;
        }
        // Called between pieces, so a cut fires at the first piece boundary at or after the
        // threshold, not at the exact byte.
        checkCut();
        if (chunked && writeAll(fd, "\r\n", m_dropping) < 2)
            return false;
        sent += written;
    }
    // Never true without a cut, as stopAfter is then -1. Returning false makes serveConnection()
    // close the socket.
    if (sent == reply.stopAfter) {
        if (reply.reset) {
            // Linger time 0 turns close() into an RST instead of an orderly FIN.
            const linger abortive{1, 0};
            setOption(fd, SOL_SOCKET, SO_LINGER, abortive);
        }
        return false;
    }
    // A chunked body is complete for the client only with the closing chunk, so the request stops
    // counting just before that is written.
    finish(request);
    if (chunked && writeAll(fd, "0\r\n\r\n", m_dropping) < 5)
        return false;
    return !reply.close;
}

void ScriptedS3::account(const Incoming &request, qint64 bytes)
{
    std::lock_guard lock(m_mutex);
    if (request.epoch == m_recordEpoch)
        m_requests[request.record].bodyBytesSent += bytes;
    // The totals also include requests begun before the last resetCounters(); only their
    // per-request record is skipped.
    m_bodyBytes += bytes;
    m_bodyBytesPerKey[request.key] += bytes;
    m_bodyBytesEver += bytes;
}

void ScriptedS3::checkCut()
{
    std::function<void()> cut;
    {
        std::lock_guard lock(m_mutex);
        // Taken out under the lock, so only one of several connections passing the threshold runs
        // the callback, and only once.
        if (m_cutCallback && m_bodyBytesEver >= m_cutAt)
            cut = std::exchange(m_cutCallback, {});
    }
    // Outside the lock: the callback may stop() the server, which waits for the other connections.
    if (cut)
        cut();
}

bool ScriptedS3::pause(qint64 ms)
{
    std::unique_lock lock(m_mutex);
    // Other notifications wake the wait too, but only m_stopping ends it early. True means that
    // the full time has passed.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

bool ScriptedS3::gather(int count)
{
    std::unique_lock lock(m_mutex);
    // With a count of 4 the first three requests sleep and the fourth completes the group, so it
    // has to notify the others before its own check. The number is not lowered afterwards: later
    // Gather requests with the same count pass straight through.
    ++m_gathered;
    m_wake.notify_all();
    const auto ready = [&] { return m_stopping || m_gatherGaveUp || m_gathered >= count; };
    if (!m_wake.wait_for(lock, std::chrono::milliseconds(GatherLimitMs), ready)) {
        // Too few requests came in time. All waiting ones go on, and later ones do not wait either
        // until clearFaults() resets the flag.
        m_gatherGaveUp = true;
        m_wake.notify_all();
    }
    return !m_stopping;
}

bool ScriptedS3::waitForRelease()
{
    std::unique_lock lock(m_mutex);
    const quint64 generation = m_releaseGeneration;
    // Raised under the same lock that read the generation, so once heldCount() shows this request,
    // the next releaseHeld() is certain to free it.
    ++m_held;
    m_wake.wait(lock, [&] { return m_stopping || m_releaseGeneration != generation; });
    --m_held;
    return !m_stopping;
}
