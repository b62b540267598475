// A release bucket.
#include "sync/release/s3releasestore.h"

#include "aws/s3client.h"
#include "aws/s3writeclient.h"

#include <QFile>

namespace {

QString errorText(const Aws::Client::AWSError &error)
{
    return QStringLiteral("%1 (%2, HTTP %3)")
        .arg(QString::fromStdString(error.GetMessage()), QString::fromStdString(error.GetExceptionName()))
        .arg(error.GetResponseCode());
}

} // namespace

// The uploader threads start in the body, after the initialisers, because each builds its own
// client from m_credentials and m_configuration right away. m_reader and m_writer serve the
// calling thread.
S3ReleaseStore::S3ReleaseStore(const Aws::Auth::AWSCredentials &credentials,
                               const Aws::Client::ClientConfiguration &configuration, QByteArray bucket)
    : m_credentials(credentials)
    , m_configuration(configuration)
    , m_bucket(std::move(bucket))
    , m_reader(std::make_unique<Aws::S3::S3Client>(credentials, configuration))
    , m_writer(std::make_unique<Aws::S3::S3WriteClient>(credentials, configuration))
{
    for (int i = 0; i < UploadsInFlight; ++i)
        m_uploaders.emplace_back([this] { uploadLoop(); });
}

// Objects still waiting in the queue are dropped and only uploads already begun are finished, so a
// caller that needs its writes stored must flush first.
S3ReleaseStore::~S3ReleaseStore()
{
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_queue.clear();
    }
    m_changed.notify_all();
    for (std::thread &uploader : m_uploaders)
        uploader.join();
}

int S3ReleaseStore::requests() const
{
    // The uploader threads raise this count too, so reading it takes the lock.
    const std::lock_guard lock(m_mutex);
    return m_requests;
}

void S3ReleaseStore::uploadLoop()
{
    Aws::S3::S3WriteClient client(m_credentials, m_configuration);
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queuedBytes -= job.bytes.size();
            // Raised under the same lock that takes the job off the queue; otherwise flush could
            // see an empty queue and no busy uploader while this object is still on its way.
            ++m_busy;
        }
        QString why;
        const bool ok = putNow(client, job.key, job.bytes, &why);
        {
            const std::lock_guard lock(m_mutex);
            --m_busy;
            // Only the first failure is kept. It is not cleared afterwards, so every later write
            // and flush reports it, even when the other uploads succeed.
            if (!ok && m_failure.isEmpty())
                m_failure = why;
        }
        // Uploaders, write and flush wait on the same condition variable, so all are woken and
        // each checks its own condition.
        m_changed.notify_all();
    }
}

// Runs on the uploader threads, each with its own client. The lock covers only the counter, not
// the request, or the uploads would run one after another.
bool S3ReleaseStore::putNow(Aws::S3::S3WriteClient &client, const QString &key, const QByteArray &bytes, QString *why)
{
    {
        const std::lock_guard lock(m_mutex);
        ++m_requests;
    }
    Aws::Client::AWSError error;
    if (!client.putObject(m_bucket, key, bytes, {}, false, nullptr, &error)) {
        *why = QStringLiteral("cannot upload %1: %2").arg(key, errorText(error));
        return false;
    }
    return true;
}

bool S3ReleaseStore::list(const QString &prefix, QHash<QString, Listed> *keys, QString *why)
{
    QList<Aws::S3::ListedObject> objects;
    Aws::Client::AWSError error;
    {
        const std::lock_guard lock(m_mutex);
        ++m_requests;
    }
    if (!m_writer->listObjects(m_bucket, prefix, &objects, &error)) {
        *why = QStringLiteral("cannot list %1: %2").arg(prefix, errorText(error));
        return false;
    }
    // Cleared only once the listing has succeeded; after a failure the caller's map is unchanged.
    keys->clear();
    for (const Aws::S3::ListedObject &object : std::as_const(objects))
        keys->insert(object.key, {object.size, object.lastModified});
    return true;
}

// Does not wait for queued writes, so an object just passed to write may not be found until flush
// has returned.
bool S3ReleaseStore::read(const QString &key, qint64 maxBytes, QByteArray *bytes, bool *found, QString *tag,
                          QString *why)
{
    Aws::S3::Model::GetObjectRequest request;
    request.bucket = m_bucket.toStdString();
    request.key = key.toStdString();
    request.maxBodyBytes = maxBytes;
    {
        const std::lock_guard lock(m_mutex);
        ++m_requests;
    }
    auto outcome = m_reader->GetObject(request);
    *found = false;
    bytes->clear();
    if (!outcome.IsSuccess()) {
        // A missing object is a successful answer with *found false. *tag is not touched then,
        // which is why readCurrent clears its tag beforehand.
        if (outcome.GetError().GetResponseCode() == 404)
            return true;
        *why = QStringLiteral("cannot read %1: %2").arg(key, errorText(outcome.GetError()));
        return false;
    }
    *found = true;
    *bytes = outcome.GetResult().TakeBody();
    if (tag)
        *tag = QString::fromLatin1(outcome.GetResult().eTag);
    return true;
}

// Returns once the object is queued, not once it is stored. A false answer may therefore concern
// an object from an earlier call, and only flush tells whether this one arrived.
bool S3ReleaseStore::write(const QString &key, const QByteArray &bytes, QString *why)
{
    std::unique_lock lock(m_mutex);
    // Bounded: at most two objects wait per upload in flight, and (files of the legacy layout may be
    // large) at most QueuedBytesLimit of them, unless the queue is empty.
    m_changed.wait(lock, [this] {
        // With 4 uploads in flight, say, an eighth object may still join a queue of seven and a
        // ninth waits. The byte limit is tested before the new object is added, so the queue can
        // exceed it by one object.
        return !m_failure.isEmpty() || m_queue.empty()
            || (int(m_queue.size()) < 2 * UploadsInFlight && m_queuedBytes < QueuedBytesLimit);
    });
    if (!m_failure.isEmpty()) {
        *why = m_failure;
        return false;
    }
    m_queuedBytes += bytes.size();
    m_queue.push_back({key, bytes});
    lock.unlock();
    m_changed.notify_all();
    return true;
}

bool S3ReleaseStore::flush(QString *why)
{
    std::unique_lock lock(m_mutex);
    // A failure ends the wait at once, so other uploads may still be running when this returns
    // false.
    m_changed.wait(lock, [this] { return (m_queue.empty() && m_busy == 0) || !m_failure.isEmpty(); });
    if (!m_failure.isEmpty()) {
        *why = m_failure;
        return false;
    }
    return true;
}

bool S3ReleaseStore::writeFile(const QString &key, const QString &localPath, QString *why)
{
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read %1: %2").arg(localPath, file.errorString());
        return false;
    }
    // A file that fits in one part goes through the queue like any other object, and its result is
    // known only after flush.
    if (file.size() <= PartBytes)
        return write(key, file.readAll(), why);
    // A large file in parts, one in memory at a time.
    if (!flush(why))
        return false;
    Aws::Client::AWSError error;
    QByteArray uploadId;
    if (!m_writer->createMultipartUpload(m_bucket, key, &uploadId, &error)) {
        *why = QStringLiteral("cannot upload %1: %2").arg(key, errorText(error));
        return false;
    }
    QList<QByteArray> eTags;
    // S3 counts parts from 1. A file of two and a half PartBytes goes up as parts 1 to 3, and the
    // fourth read is empty and ends the loop.
    for (int part = 1;; ++part) {
        const QByteArray bytes = file.read(PartBytes);
        if (bytes.isEmpty())
            break;
        QByteArray eTag;
        {
            const std::lock_guard lock(m_mutex);
            ++m_requests;
        }
        if (!m_writer->uploadPart(m_bucket, key, uploadId, part, bytes, &eTag, &error)) {
            *why = QStringLiteral("cannot upload part %1 of %2: %3").arg(part).arg(key, errorText(error));
            // The message is built first, because the abort reuses error. S3 keeps the parts of an
            // unfinished upload until it is completed or aborted.
            m_writer->abortMultipartUpload(m_bucket, key, uploadId, &error);
            return false;
        }
        // Collected in part order, which completing the upload needs.
        eTags << eTag;
    }
    if (!m_writer->completeMultipartUpload(m_bucket, key, uploadId, eTags, &error)) {
        *why = QStringLiteral("cannot complete the upload of %1: %2").arg(key, errorText(error));
        m_writer->abortMultipartUpload(m_bucket, key, uploadId, &error);
        return false;
    }
    return true;
}

bool S3ReleaseStore::holds(const QString &key, qint64 size, const QString &md5Hex)
{
    // The whole bucket is listed once, on the first call, so objects written later are not seen.
    // If the listing fails both maps stay empty and each file counts as not held, which costs an
    // upload but skips none.
    if (!m_eTags) {
        QList<Aws::S3::ListedObject> objects;
        Aws::Client::AWSError error;
        m_eTags.emplace();
        m_sizes.emplace();
        if (m_writer->listObjects(m_bucket, QString(), &objects, &error)) {
            for (const Aws::S3::ListedObject &object : std::as_const(objects)) {
                m_eTags->insert(object.key, object.eTag);
                m_sizes->insert(object.key, {object.size, object.lastModified});
            }
        }
    }
    // A single-part upload's ETag is the MD5 of its bytes; a multipart one's never looks like one.
    return m_sizes->value(key).size == size && m_eTags->contains(key)
        && m_eTags->value(key) == '"' + md5Hex.toLatin1() + '"';
}

bool S3ReleaseStore::replacePointer(const QString &key, const QByteArray &bytes, const QString &expectedTag,
                                    QString *why)
{
    // The pointer may only appear after everything it leads to: this waits for the copy
    // publishPointer has just queued and stops if any earlier upload failed.
    if (!flush(why))
        return false;
    Aws::Client::AWSError error;
    {
        const std::lock_guard lock(m_mutex);
        ++m_requests;
    }
    // With a tag the write succeeds only while the pointer still has that ETag; with an empty one,
    // only while there is no pointer. S3 answers 412 when the condition does not hold.
    if (!m_writer->putObject(m_bucket, key, bytes, expectedTag.toLatin1(), expectedTag.isEmpty(), nullptr, &error)) {
        *why = error.GetResponseCode() == 412
            ? QStringLiteral("the pointer changed while this release was published (another publisher?)")
            : QStringLiteral("cannot replace the pointer: %1").arg(errorText(error));
        return false;
    }
    return true;
}

// Sent at once from the calling thread and not queued, so objects disappear in the order of the
// calls, as prune needs with its manifests before packs.
bool S3ReleaseStore::remove(const QString &key, QString *why)
{
    Aws::Client::AWSError error;
    {
        const std::lock_guard lock(m_mutex);
        ++m_requests;
    }
    if (!m_writer->deleteObject(m_bucket, key, &error)) {
        *why = QStringLiteral("cannot remove %1: %2").arg(key, errorText(error));
        return false;
    }
    return true;
}
