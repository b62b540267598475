// Process-wide start and end of the AWS layer (global libcurl state).
#pragma once

#include <string>

namespace Aws {

using String = std::string;

// Kept for the shape of the SDK's entry points; every field is at its default.
struct SDKOptions {
};

void InitAPI(const SDKOptions &options);
void ShutdownAPI(const SDKOptions &options);

} // namespace Aws
