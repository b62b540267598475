// Turns a failed HTTP reply into the SDK's error shape: exception name and a message never empty.
#pragma once

#include "aws/awserror.h"
#include "aws/httpclient.h"

namespace Aws::Client {

class AwsErrorParser
{
public:
    // S3's REST-XML error document (<Error><Code/><Message/></Error>).
    static AWSError fromXml(const Http::HttpResponse &response);
    // The JSON 1.1 error object ({"__type": "...#Name", "message": "..."}).
    static AWSError fromJson(const Http::HttpResponse &response);
    // Transport failure: the SDK's fixed message, no status.
    static AWSError network();
    // The proxy's own refusal (see HttpResponse::ProxyFailure); never retried, since a proxy that
    // said no once says no again.
    static AWSError proxy(Http::HttpResponse::ProxyFailure failure);
    static bool isProxyFailure(const AWSError &error);
    // Name and message derived from the status alone, for replies without a usable body.
    static AWSError fromStatus(int status);
    static bool isRetryable(int status, const String &exceptionName);
};

} // namespace Aws::Client
