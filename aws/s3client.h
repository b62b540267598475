// S3 client on one libcurl handle: used by one thread at a time, connections reused.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "aws/httpclient.h"
#include "aws/s3model.h"

#include <memory>

namespace Aws::S3 {

// The calls are const, yet they all work through the one connection behind d. Const therefore does
// not mean that two threads may call at once.
class S3Client
{
public:
    S3Client(const Auth::AWSCredentials &credentials, const Client::ClientConfiguration &configuration);
    ~S3Client();
    S3Client(const S3Client &) = delete;
    S3Client &operator=(const S3Client &) = delete;

    Model::HeadBucketOutcome HeadBucket(const Model::HeadBucketRequest &request) const;
    Model::HeadObjectOutcome HeadObject(const Model::HeadObjectRequest &request) const;
    // Takes one of two paths: into memory, or through request.bodySink when that is set.
    Model::GetObjectOutcome GetObject(const Model::GetObjectRequest &request) const;
    Model::GetBucketAclOutcome GetBucketAcl(const Model::GetBucketAclRequest &request) const;

private:
    Model::GetObjectOutcome getObjectStreamed(const Model::GetObjectRequest &request, Http::HttpRequest &http) const;
    // Static because it decides from its arguments alone, without the connection.
    static Model::GetObjectOutcome notModified(const Model::GetObjectRequest &request,
                                               const Http::HttpResponse &response, const Client::AWSError &error);

    class Private;
    // Sole owner of the connection, which is why the class cannot be copied.
    std::unique_ptr<Private> d;
};

} // namespace Aws::S3
