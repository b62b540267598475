// Analytics client: events are queued by the caller and delivered (or stored) by a worker thread.
#include "analytics/analyticsclient.h"

#include "aws/proxypolicy.h"

#include "core/constants.h"
#include "core/settingsdevmode.h"
#include "platform/ownerfiles.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Caller-side methods turn sessions, design events and errors into JSON objects and put them in a
// mutex-guarded queue. A single worker thread drains that queue into its own list, posts signed
// batches and writes what is left to a pending file, which the next worker reads back. The client
// must be initialised before a session starts, and events are accepted only while a session is
// active. Stopping joins the worker after one last round of delivery and storing, so shutdown can
// wait on the network.
const QString LogPrefix = QStringLiteral("AnalyticsClient: ");
// Events are gathered for this long before a batch goes out; ending the session sends at once.
constexpr std::chrono::seconds FlushInterval{8};
// Serves as the largest request and as the queue length that ends the gathering time early. 250
// waiting events go out as 100, 100 and 50.
constexpr std::size_t BatchSize = 100;
// The pending file stays small: beyond this many events the oldest are given up (and logged).
constexpr std::size_t MaxStoredEvents = 1000;
constexpr long ConnectTimeoutMs = 5000;
constexpr long RequestTimeoutMs = 20000;
// The reply is used only in the log line about refused events, so its beginning is enough.
constexpr std::size_t MaxReplyBytes = 4096;

struct StoredEvent
{
    QByteArray keyId; // which game key the event belongs to, see keyIdOf
    QByteArray json;  // one event object, compact
};

// The game key is configuration the launcher does not show; the store names it by a digest instead.
QByteArray keyIdOf(const QByteArray &gameKey)
{
    // Sixteen hexadecimal digits are the first 8 bytes of the digest. Changing the length would
    // make events already stored look as if they belonged to another key.
    return QCryptographicHash::hash(gameKey, QCryptographicHash::Sha256).toHex().left(16);
}

// What a worker needs for its whole life; fixed when the client is initialised.
struct WorkerConfig
{
    // The worker thread holds its own copy of this struct, so it reads these fields without taking
    // the mutex.
    QByteArray gameKey;
    QByteArray keyId;
    QByteArray secretKey;
    QByteArray url; // empty: no delivery, events go to the pending file only
    QString pendingFile;
};

struct PostResult
{
    // Stays 0 when the transfer failed; error then holds the reason. An HTTP error status leaves
    // error empty.
    long status = 0;
    QString error;
    QByteArray reply;
};

// Keeps the start of the reply and discards the rest, yet reports the full size, because curl
// treats a smaller count as a write error and fails the transfer. With 4000 bytes held and 500
// arriving, 96 are appended and 500 returned.
size_t collectReply(char *data, size_t size, size_t count, void *userData)
{
    auto *reply = static_cast<QByteArray *>(userData);
    const size_t bytes = size * count;
    const size_t room = MaxReplyBytes - std::min<size_t>(MaxReplyBytes, size_t(reply->size()));
    reply->append(data, qsizetype(std::min(bytes, room)));
    return bytes;
}

// Only a request whose body has not fully left is given up: once the receiver may hold the whole
// batch, giving up and sending it again would deliver the events twice.
int abortWhenSet(void *flag, curl_off_t, curl_off_t, curl_off_t uploadTotal, curl_off_t uploaded)
{
    // The test for a positive total matters: before the upload size is known both numbers are 0,
    // and 0 >= 0 would pass for a finished upload.
    const bool bodySent = uploadTotal > 0 && uploaded >= uploadTotal;
    // A non-zero return makes curl abort the transfer, which post then reports as an error with
    // status 0.
    return !bodySent && static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

// abandon: when set while the request is still connecting or sending, the request is given up
// (the caller sends it again).
PostResult post(const QByteArray &url, const QByteArray &body, const QByteArray &authorization,
                const std::atomic<bool> *abandon)
{
    PostResult result;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        result.error = QStringLiteral("cannot create a transfer");
        return result;
    }
    curl_slist *list = curl_slist_append(nullptr, "Content-Type: application/json");
    // The temporary string may die after this line, since curl_slist_append copies its text.
    list = curl_slist_append(list, QByteArray("Authorization: " + authorization).constData());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CURL *h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed; its 3xx status comes back to the worker, which counts it as a
    // failed delivery and keeps the events.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which is required when transfers run outside
    // the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy this buffer, so body has to stay alive and unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, RequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collectReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.reply);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    // Through the same proxy as every other request of the launcher.
    Aws::Http::ProxyPolicy::applyTo(h, url);
    if (abandon) {
        // Progress reporting is off by default, and without this line the abort callback would not
        // be called.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortWhenSet);
        // The cast only satisfies the void pointer; the callback reads the flag and does not write
        // it.
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool> *>(abandon));
    }

    const CURLcode code = curl_easy_perform(h);
    // On failure the status is left at 0, even if a response had begun, so a broken transfer
    // cannot be taken for a delivery.
    if (code != CURLE_OK) {
        result.error = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        return result;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

// Joins events that are already serialised into one JSON array. The count must not exceed the
// number of events, as there is no bounds check here.
QByteArray batchBody(const std::vector<StoredEvent> &events, std::size_t count)
{
    QByteArray body = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i)
            body += ',';
        body += events[i].json;
    }
    body += ']';
    return body;
}

void logEvents(const char *why, const std::vector<StoredEvent> &events, std::size_t count)
{
    for (std::size_t i = 0; i < count && i < events.size(); ++i)
        qWarning() << LogPrefix << why << QString::fromUtf8(events[i].json);
}

const char *severityName(AnalyticsSeverity severity)
{
    switch (severity) {
    case AnalyticsSeverity::Debug: return "debug";
    case AnalyticsSeverity::Info: return "info";
    case AnalyticsSeverity::Warning: return "warning";
    case AnalyticsSeverity::Error: return "error";
    case AnalyticsSeverity::Critical: return "critical";
    }
    // Reached only by a value outside the enumerators, for example one cast from an integer.
    return "debug";
}

// http and https only; a bare host name means https.
QByteArray eventsUrl(const QString &endpoint, const QByteArray &gameKey)
{
    QString base = endpoint.trimmed();
    // An empty result tells the worker not to deliver at all; the same answer is given for an
    // unusable endpoint, and initialize tells the two apart for its log.
    if (base.isEmpty())
        return {};
    if (!base.contains(QLatin1String("://")))
        base.prepend(QLatin1String("https://"));
    const QUrl url(base, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))
        || !url.query().isEmpty() || !url.fragment().isEmpty()) {
        return {};
    }
    QByteArray encoded = url.toEncoded();
    // Trailing slashes go, so that the path appended below does not start with a double one: a
    // base ending in "host/" and the key "ab" end in host/v2/ab/events.
    while (encoded.endsWith('/'))
        encoded.chop(1);
    // Percent-encoding keeps a slash or question mark in the key from changing the structure of
    // the address.
    return encoded + "/v2/" + QUrl::toPercentEncoding(QString::fromUtf8(gameKey)) + "/events";
}

} // namespace

// Splits its state by thread: session fields belong to the caller and need no lock, while the
// queue and the quit flag are exchanged with the worker under the mutex. The worker's lists are
// locals of run and are not visible here.
class AnalyticsClient::Private
{
public:
    QString pendingFile;

    // Caller side (one thread: the launcher's GUI thread).
    std::string userId;
    bool initialized = false;
    bool sessionActive = false;
    QString sessionId;
    qint64 sessionStartMs = 0;
    // Counts the sessions started through this object, so the first one is number 1. It is not
    // saved between runs.
    int sessionNum = 0;

    // Shared with the worker.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<StoredEvent> queue;
    bool quitting = false;
    // Mirrors `quitting` for a request in flight: the quit notification then waits for one final
    // attempt instead of a slow request plus the final attempt.
    std::atomic<bool> quitRequested{false};

    std::thread worker;
    // The caller's copy of the digest in WorkerConfig, stamped on each event as it is queued.
    QByteArray keyId;

    void enqueue(QJsonObject event);
    QJsonObject baseEvent(const char *category) const;
    void stopWorker();
    void dropEvent(const char *why, const QJsonObject &event) const;

    void run(const WorkerConfig &config);
};

namespace {

// Sorts the stored events by key digest into those that may be sent with the current key and those
// that are only carried along. A missing file is the normal state when nothing is pending.
void loadPending(const WorkerConfig &config, std::vector<StoredEvent> &foreign, std::vector<StoredEvent> &own)
{
    QFile file(config.pendingFile);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << LogPrefix << "cannot read the stored events " << config.pendingFile << file.errorString();
        return;
    }
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Keep the damaged file for inspection instead of overwriting it with the next batch.
        const QString aside = config.pendingFile + QStringLiteral(".damaged");
        // QFile::rename does not overwrite an existing file, so an older damaged copy has to go
        // first; only the latest one is kept.
        QFile::remove(aside);
        QFile::rename(config.pendingFile, aside);
        qWarning() << LogPrefix << "stored events unreadable, moved to " << aside << error.errorString();
        return;
    }
    const QJsonArray events = document.object().value(QLatin1String("events")).toArray();
    for (const QJsonValue &value : events) {
        const QJsonObject entry = value.toObject();
        const QByteArray key = entry.value(QLatin1String("key_id")).toString().toLatin1();
        const QJsonObject event = entry.value(QLatin1String("event")).toObject();
        // An entry without an event object, or with an empty one, has nothing to send and is
        // skipped.
        if (event.isEmpty())
            continue;
        StoredEvent stored{key, QJsonDocument(event).toJson(QJsonDocument::Compact)};
        (key == config.keyId ? own : foreign).push_back(std::move(stored));
    }
}

// Rewrites the whole file from both lists, so they must hold everything that is still pending. On
// failure it returns false and fills in error.
bool storePending(const QString &path, const std::vector<StoredEvent> &foreign, const std::vector<StoredEvent> &own,
                  QString *error)
{
    // No file stands for nothing pending. Leaving the old one in place would have the next worker
    // deliver its events again.
    if (foreign.empty() && own.empty()) {
        if (QFile::exists(path) && !QFile::remove(path)) {
            *error = QStringLiteral("cannot remove the delivered events' file");
            return false;
        }
        return true;
    }
    QJsonArray events;
    for (const auto *list : {&foreign, &own}) {
        for (const StoredEvent &stored : *list) {
            QJsonObject entry;
            entry.insert(QLatin1String("key_id"), QString::fromLatin1(stored.keyId));
            entry.insert(QLatin1String("event"), QJsonDocument::fromJson(stored.json).object());
            events.append(entry);
        }
    }
    QJsonObject root;
    root.insert(QLatin1String("version"), 1);
    root.insert(QLatin1String("events"), events);

    // The store holds the player's usage history: owner-only from its first byte. On Windows the
    // saved file is a fresh one renamed over the old, so the folder's owner-only DACL is what it gets.
    OwnerFiles::prepareFolder(QFileInfo(path).absolutePath());
    OwnerFiles::prepareFile(path);
    // Writes to a temporary file and replaces the old one on commit, so a failure midway leaves
    // the previous store intact.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Compact));
    // Covers the write above as well: commit fails if an earlier write had an error.
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// Thread body. Each round gathers queued events, delivers what it can, trims the backlog and
// stores the remainder. Both lists are touched by this thread alone, so network and file work
// happen without the lock.
void AnalyticsClient::Private::run(const WorkerConfig &config)
{
    std::vector<StoredEvent> foreign; // stored under another game key: kept, never sent with ours
    std::vector<StoredEvent> outbox;
    loadPending(config, foreign, outbox);
    if (!outbox.empty())
        qDebug() << LogPrefix << "events stored by an earlier session " << int(outbox.size());
    // True while the lists differ from the file. Loading does not set it, so an untouched backlog
    // is not rewritten.
    bool dirty = false;
    // The first round skips the waiting, so events from an earlier session are tried straight away
    // instead of after the first new event.
    bool firstRound = true;

    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!firstRound) {
                // Sleeps without a time limit until there is something to do.
                wake.wait(lock, [this] { return quitting || !queue.empty(); });
                // The interval runs from the moment the worker notices the first event and is not
                // extended by later ones, so a steady trickle cannot postpone the batch.
                const auto deadline = std::chrono::steady_clock::now() + FlushInterval;
                wake.wait_until(lock, deadline, [this] { return quitting || queue.size() >= BatchSize; });
            }
            // Must be evaluated before the loop below empties the queue.
            dirty = dirty || !queue.empty();
            while (!queue.empty()) {
                outbox.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            // Read under the same lock as the draining: events queued before the stop was
            // requested are therefore part of this last round.
            stopping = quitting;
        }
        firstRound = false;

        // Sends batch after batch until the list is empty or one fails. Without a URL the loop is
        // skipped and the events go straight to the file.
        while (!config.url.isEmpty() && !outbox.empty()) {
            const std::size_t count = std::min(BatchSize, outbox.size());
            const QByteArray body = batchBody(outbox, count);
            // The signature covers exactly the bytes posted. In the last round no abort flag is
            // passed, because quitRequested is already set then and would cancel the final
            // attempt.
            const PostResult result = post(config.url, body, AnalyticsClient::signature(body, config.secretKey),
                                           stopping ? nullptr : &quitRequested);
            if (result.status >= 200 && result.status < 300) {
                qDebug() << LogPrefix << "delivered events " << int(count);
            } else if (result.status == 400) {
                // The service will never take these; say what they were rather than retry forever.
                qWarning() << LogPrefix << "events refused by the service " << int(count)
                           << QString::fromUtf8(result.reply);
                logEvents("refused event ", outbox, count);
            } else {
                qWarning() << LogPrefix << "delivery failed, events kept for later " << int(count)
                           << (result.error.isEmpty() ? QStringLiteral("HTTP %1").arg(result.status) : result.error);
                // The batch stays at the front of the list, so order is kept. There is no retry
                // timer: the next attempt comes with the next queued event or with the stop.
                break;
            }
            // Delivered and refused batches both end here; neither is sent again.
            outbox.erase(outbox.begin(), outbox.begin() + std::ptrdiff_t(count));
            dirty = true;
        }

        const std::size_t total = foreign.size() + outbox.size();
        // Events of other game keys are given up first, then the oldest of our own. With 30
        // foreign and 1020 own events the excess is 50: all 30 foreign ones go, and 20 own.
        if (total > MaxStoredEvents) {
            std::size_t excess = total - MaxStoredEvents;
            const std::size_t fromForeign = std::min(excess, foreign.size());
            logEvents("store full, event given up ", foreign, fromForeign);
            foreign.erase(foreign.begin(), foreign.begin() + std::ptrdiff_t(fromForeign));
            excess -= fromForeign;
            logEvents("store full, event given up ", outbox, excess);
            outbox.erase(outbox.begin(), outbox.begin() + std::ptrdiff_t(excess));
        }

        if (dirty) {
            QString error;
            // If storing fails, dirty stays true and the next round tries again. The last round
            // has no successor, so the events are written to the log instead.
            if (storePending(config.pendingFile, foreign, outbox, &error)) {
                dirty = false;
            } else {
                qWarning() << LogPrefix << "cannot store events " << config.pendingFile << error;
                if (stopping)
                    logEvents("event not stored ", outbox, outbox.size());
            }
        }
        // Tested at the end of the round, so that a stop still gets its delivery attempt and its
        // save.
        if (stopping)
            return;
    }
}

// Only fixes the file path and sets up curl; the worker thread starts in initialize.
AnalyticsClient::AnalyticsClient(const QString &pendingFile) : d(std::make_unique<Private>())
{
    d->pendingFile = pendingFile.isEmpty() ? defaultPendingFile() : pendingFile;
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

AnalyticsClient::~AnalyticsClient()
{
    // The worker has to be joined before curl's global cleanup, since it may still be in a
    // transfer.
    d->stopWorker();
    curl_global_cleanup();
}

QString AnalyticsClient::defaultPendingFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
        + QStringLiteral("/analytics_events.json");
}

QByteArray AnalyticsClient::signature(const QByteArray &body, const QByteArray &secretKey)
{
    // The raw 32-byte HMAC is encoded, not its hexadecimal form, which gives 44 Base64 characters.
    return QMessageAuthenticationCode::hash(body, secretKey, QCryptographicHash::Sha256).toBase64();
}

// Applies to events built from now on; those already queued or stored keep the user id they were
// made with.
void AnalyticsClient::configureUserId(const std::string &userId)
{
    d->userId = userId;
}

void AnalyticsClient::initialize(const std::string &gameKey, const std::string &secretKey)
{
    // The old worker must finish first: assigning to a joinable std::thread terminates the
    // program, and the new worker reads the pending file the old one writes on its way out. It
    // also ends an active session without a session_end event.
    d->stopWorker();
    WorkerConfig config;
    config.gameKey = QByteArray::fromStdString(gameKey);
    config.secretKey = QByteArray::fromStdString(secretKey);
    config.pendingFile = d->pendingFile;
    const QString endpoint = SettingsDevMode::instance()->analyticsEndpoint();
    config.url = eventsUrl(endpoint, config.gameKey);
    if (!endpoint.isEmpty() && config.url.isEmpty())
        qWarning() << LogPrefix << "unusable endpoint, events stay in " << d->pendingFile << endpoint;
    else if (endpoint.isEmpty())
        qDebug() << LogPrefix << "no endpoint, events stay in " << d->pendingFile;
    // Only a warning: the worker starts anyway.
    if (gameKey.empty() || secretKey.empty())
        qWarning() << LogPrefix << "game key or secret key missing; the service will refuse the events";

    config.keyId = keyIdOf(config.gameKey);
    // Has to equal the worker's digest, or events stored now would be sorted as foreign when read
    // back under the same key.
    d->keyId = config.keyId;
    // No worker is running at this point, so the flag can be written without the lock.
    d->quitting = false;
    // The configuration is captured by value, while this is a plain pointer; the join in the
    // destructor keeps it valid for the thread.
    d->worker = std::thread([this, config] { d->run(config); });
    d->initialized = true;
}

void AnalyticsClient::startSession()
{
    if (!d->initialized) {
        qWarning() << LogPrefix << "session not started: the client is not initialised";
        return;
    }
    // Closes the running session first, so that it gets its own length event under its old id.
    if (d->sessionActive)
        endSession();
    d->sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    d->sessionStartMs = QDateTime::currentMSecsSinceEpoch();
    ++d->sessionNum;
    // Must come before the enqueue below, which drops events while no session is active.
    d->sessionActive = true;
    d->enqueue(d->baseEvent("user"));
}

void AnalyticsClient::endSession()
{
    if (!d->sessionActive)
        return;
    QJsonObject event = d->baseEvent("session_end");
    // Whole seconds, rounded down: 12999 ms is sent as 12.
    event.insert(QLatin1String("length"), (QDateTime::currentMSecsSinceEpoch() - d->sessionStartMs) / 1000);
    d->enqueue(event);
    // Cleared after the enqueue, otherwise the closing event itself would be dropped.
    d->sessionActive = false;
}

// Does not send a session_end event; call endSession first if the session's length is to be
// reported. A second call finds no worker and returns at once.
void AnalyticsClient::onQuit()
{
    d->stopWorker();
}

// The custom fields are expected as the text of a JSON object. Other text parses to an empty
// object, which is still attached.
void AnalyticsClient::addDesignEvent(const std::string &eventId, const std::string &customFields, bool mergeFields)
{
    Q_UNUSED(mergeFields) // the client keeps no global fields to merge with
    QJsonObject event = d->baseEvent("design");
    event.insert(QLatin1String("event_id"), QString::fromStdString(eventId));
    if (!customFields.empty())
        event.insert(QLatin1String("custom_fields"), QJsonDocument::fromJson(QByteArray::fromStdString(customFields)).object());
    d->enqueue(event);
}

void AnalyticsClient::addErrorEvent(AnalyticsSeverity severity, const std::string &message,
                                    const std::string &customFields, bool mergeFields)
{
    Q_UNUSED(mergeFields)
    QJsonObject event = d->baseEvent("error");
    event.insert(QLatin1String("severity"), QLatin1String(severityName(severity)));
    event.insert(QLatin1String("message"), QString::fromStdString(message));
    if (!customFields.empty())
        event.insert(QLatin1String("custom_fields"), QJsonDocument::fromJson(QByteArray::fromStdString(customFields)).object());
    d->enqueue(event);
}

// Fills in the fields common to the categories from the caller's state at this moment. The session
// id and number must therefore be set before it is called.
QJsonObject AnalyticsClient::Private::baseEvent(const char *category) const
{
    QJsonObject event;
    event.insert(QLatin1String("category"), QLatin1String(category));
    event.insert(QLatin1String("v"), 2);
    event.insert(QLatin1String("user_id"), QString::fromStdString(userId));
    event.insert(QLatin1String("session_id"), sessionId);
    event.insert(QLatin1String("session_num"), sessionNum);
    // In seconds, unlike sessionStartMs, which is in milliseconds.
    event.insert(QLatin1String("client_ts"), QDateTime::currentSecsSinceEpoch());
    event.insert(QLatin1String("sdk_version"), QStringLiteral("zentrova ") + Constants::LauncherVersion);
    event.insert(QLatin1String("platform"), QSysInfo::productType());
    event.insert(QLatin1String("os_version"), QSysInfo::productType() + QLatin1Char(' ') + QSysInfo::productVersion());
    return event;
}

// Runs on the caller's thread, so sessionActive is read without the lock. The event is serialised
// before locking and the worker is notified after unlocking, which keeps the time under the mutex
// short.
void AnalyticsClient::Private::enqueue(QJsonObject event)
{
    if (!sessionActive) {
        dropEvent("event without a session, not sent ", event);
        return;
    }
    StoredEvent stored{keyId, QJsonDocument(event).toJson(QJsonDocument::Compact)};
    {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(stored));
    }
    wake.notify_one();
}

void AnalyticsClient::Private::dropEvent(const char *why, const QJsonObject &event) const
{
    qWarning() << LogPrefix << why << QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
}

// Returns at once if no worker runs, so onQuit followed by the destructor is fine. Otherwise it
// blocks until the worker's last round is done.
void AnalyticsClient::Private::stopWorker()
{
    if (!worker.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex, so the worker cannot miss the wake-up between testing its condition
        // and going to sleep.
        quitting = true;
        // The curl callback polls this atomic because it does not take the mutex.
        quitRequested = true;
    }
    wake.notify_all();
    worker.join();
    // The thread is gone after the join, so these are plain resets. Both quit flags must be false
    // for the next worker, and initialize is needed again before a new session.
    quitting = false;
    quitRequested = false;
    initialized = false;
    sessionActive = false;
}
