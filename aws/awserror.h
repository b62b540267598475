// Failure of one service call, as the SDK reports it.
#pragma once

#include "aws/awsapi.h"

namespace Aws::Client {

class AWSError
{
public:
    AWSError() = default;
    AWSError(String exceptionName, String message, int responseCode, bool retryable)
        : m_exceptionName(std::move(exceptionName)), m_message(std::move(message)),
          m_responseCode(responseCode), m_retryable(retryable) {}

    const String &GetExceptionName() const { return m_exceptionName; }
    const String &GetMessage() const { return m_message; }
    // HTTP status, 0 for a transport failure.
    int GetResponseCode() const { return m_responseCode; }
    bool ShouldRetry() const { return m_retryable; }

private:
    String m_exceptionName;
    String m_message;
    int m_responseCode = 0;
    bool m_retryable = false;
};

// The message every transport failure carries (refused, DNS, reset, time-out, cancelled).
inline constexpr const char *NetworkErrorMessage = "Encountered network error when sending http request";
// What a proxy's own refusals carry (exception names ProxyRefused and ProxyAuthenticationRequired,
// no status): worded for the player, since a generic network error would send them looking at
// their cable instead of their proxy settings.
inline constexpr const char *ProxyRefusedMessage = "The proxy server refused the connection";
inline constexpr const char *ProxyAuthenticationMessage = "The proxy server asks for a user name and password";

} // namespace Aws::Client
