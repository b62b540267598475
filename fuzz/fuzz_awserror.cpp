// Error replies come from whatever answers at the endpoint (S3, Cognito, a proxy, a captive
// portal): both error readers must make a usable error of any status and body.
#include "aws/awserrorparser.h"
#include "fuzz/fuzzsupport.h"

using Aws::Client::AWSError;
using Aws::Client::AwsErrorParser;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::silenceQtLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const Aws::Http::HttpResponse reply = FuzzSupport::replyFrom(FuzzSupport::bytes(data, size));
    for (const AWSError &error : {AwsErrorParser::fromXml(reply), AwsErrorParser::fromJson(reply)}) {
        // Callers show the message and switch on the name: neither may be empty.
        FUZZ_CHECK(!error.GetExceptionName().empty());
        FUZZ_CHECK(!error.GetMessage().empty());
        FUZZ_CHECK(error.GetResponseCode() == reply.status);
    }
    return 0;
}
