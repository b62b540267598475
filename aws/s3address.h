// Where an S3 request for a bucket and key goes: against AWS the bucket is its own host
// (bucket.s3.<region>.amazonaws.com) when its name allows; with an endpoint override (local servers,
// gateways) the bucket is the first path segment. Shared by the reading and the writing client.
#pragma once

#include "aws/awserror.h"
#include "aws/httpclient.h"
#include "aws/serviceconnection.h"

namespace Aws::S3 {

// Fills the request's scheme, authority and path; false with the error for a missing or invalid
// bucket name.
bool addressRequest(const Client::ServiceConnection &connection, Http::HttpRequest &request, const String &bucketName,
                    const String &key, Client::AWSError &error);

} // namespace Aws::S3
