#include "aws/awsapi.h"

#include <curl/curl.h>

namespace Aws {

void InitAPI(const SDKOptions &)
{
    // Must run before any client exists and before other threads start: curl's global set-up
    // (TLS library included) is not guarded against concurrent first use on every platform.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

void ShutdownAPI(const SDKOptions &)
{
    curl_global_cleanup();
}

} // namespace Aws
