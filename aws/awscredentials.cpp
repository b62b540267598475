/*
 * Builds the key pair by moving both strings into the object.
 */
#include "aws/awscredentials.h"

#include <utility>

namespace Aws::Auth {

AWSCredentials::AWSCredentials(String accessKeyId, String secretKey)
    : m_accessKeyId(std::move(accessKeyId)), m_secretKey(std::move(secretKey))
{
}

} // namespace Aws::Auth
