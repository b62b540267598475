// Access key pair used to sign every request.
#pragma once

#include "aws/awsapi.h"

namespace Aws::Auth {

class AWSCredentials
{
public:
    // Both strings stay empty until the setters fill them.
    AWSCredentials() = default;
    AWSCredentials(String accessKeyId, String secretKey);

    // The getters return references into this object, so later setter calls show through and the
    // references must not outlive it.
    const String &GetAWSAccessKeyId() const { return m_accessKeyId; }
    const String &GetAWSSecretKey() const { return m_secretKey; }
    void SetAWSAccessKeyId(const String &id) { m_accessKeyId = id; }
    void SetAWSSecretKey(const String &key) { m_secretKey = key; }

private:
    String m_accessKeyId;
    String m_secretKey;
};

} // namespace Aws::Auth
