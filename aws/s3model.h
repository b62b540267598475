// Requests and results of the S3 calls the launcher makes.
#pragma once

#include "aws/outcome.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <vector>

namespace Aws::S3::Model {

struct HeadBucketRequest
{
    String bucket;
    HeadBucketRequest &WithBucket(String b) { bucket = std::move(b); return *this; }
    void SetBucket(String b) { bucket = std::move(b); }
};
struct HeadBucketResult
{
};

struct HeadObjectRequest
{
    String bucket;
    String key;
    HeadObjectRequest &WithBucket(String b) { bucket = std::move(b); return *this; }
    HeadObjectRequest &WithKey(String k) { key = std::move(k); return *this; }
    void SetBucket(String b) { bucket = std::move(b); }
    void SetKey(String k) { key = std::move(k); }
};
struct HeadObjectResult
{
    int64_t contentLength = 0;
    int64_t GetContentLength() const { return contentLength; }
};

struct GetObjectRequest
{
    String bucket;
    String key;
    String range; // "bytes=start-end", empty for the whole object
    // When set, the body goes here as it arrives (never into memory), and only once the reply is
    // known to hold exactly what was asked: the range with the given ends, or for a whole-object
    // request any length up to maxBodyBytes. Returning false aborts the transfer.
    std::function<bool(const char *data, size_t length)> bodySink;
    // Cap on the body, in memory or through the sink; a longer reply fails.
    int64_t maxBodyBytes = int64_t(64) * 1024 * 1024;
    // When set (an ETag as a reply gave it), a 304 reply is a success with notModified and no body.
    QByteArray ifNoneMatch;
    GetObjectRequest &WithBucket(String b) { bucket = std::move(b); return *this; }
    GetObjectRequest &WithKey(String k) { key = std::move(k); return *this; }
    GetObjectRequest &WithRange(String r) { range = std::move(r); return *this; }
    void SetBucket(String b) { bucket = std::move(b); }
    void SetKey(String k) { key = std::move(k); }
    void SetRange(String r) { range = std::move(r); }
};
struct GetObjectResult
{
    QByteArray body;
    int64_t contentLength = 0;
    // The object's whole size as the reply states it (Content-Range total, or the length of a
    // whole-object reply); -1 when the reply does not say.
    int64_t objectSize = -1;
    // The reply's ETag header as sent (quotes included); empty when it had none.
    QByteArray eTag;
    // The object still has the ETag the request named (304): no body, no size.
    bool notModified = false;
    const QByteArray &GetBody() const { return body; }
    QByteArray TakeBody() { return std::move(body); }
    int64_t GetContentLength() const { return contentLength; }
};

enum class Permission { NOT_SET, FULL_CONTROL, WRITE, WRITE_ACP, READ, READ_ACP };

struct Grant
{
    Permission permission = Permission::NOT_SET;
    Permission GetPermission() const { return permission; }
};

struct GetBucketAclRequest
{
    String bucket;
    GetBucketAclRequest &WithBucket(String b) { bucket = std::move(b); return *this; }
    void SetBucket(String b) { bucket = std::move(b); }
};
struct GetBucketAclResult
{
    std::vector<Grant> grants;
    const std::vector<Grant> &GetGrants() const { return grants; }
};

using HeadBucketOutcome = Utils::Outcome<HeadBucketResult>;
using HeadObjectOutcome = Utils::Outcome<HeadObjectResult>;
using GetObjectOutcome = Utils::Outcome<GetObjectResult>;
using GetBucketAclOutcome = Utils::Outcome<GetBucketAclResult>;

} // namespace Aws::S3::Model
