// Connection settings shared by the S3 and Cognito clients.
#pragma once

#include "aws/awsapi.h"

#include <functional>

namespace Aws::Http {
enum class Scheme { HTTP, HTTPS };
}

namespace Aws::Client {

enum class RequestActivity { Started, Answered, Ended };

struct ClientConfiguration
{
    String region = "us-east-1";
    // Empty: the service's public AWS endpoint. Otherwise "http://127.0.0.1:4568" or a host[:port]
    // (then `scheme` applies). An override switches S3 to path-style addressing.
    String endpointOverride;
    Http::Scheme scheme = Http::Scheme::HTTPS;
    long connectTimeoutMs = 1000;
    // Abort when no byte moved for this long (the SDK maps it onto curl's low-speed limit).
    long requestTimeoutMs = 3000;
    // Attempts after the first for transient failures (network, 5xx, throttling).
    int maxRetries = 3;
    bool verifySSL = true;
    // Polled while a request is in flight and between retries; returning true aborts the request,
    // which then fails as a network error. Empty: never cancelled.
    std::function<bool()> cancelCheck;
    // Told on the requesting thread when a request starts, each time bytes of its reply arrive
    // (status, headers or body) and when it ends, so an owner can tell a silent server from a
    // slow transfer. Empty: nobody listens.
    std::function<void(RequestActivity)> activity;
};

} // namespace Aws::Client
