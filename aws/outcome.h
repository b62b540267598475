// Result-or-error of a service call.
#pragma once

#include "aws/awserror.h"

#include <utility>

namespace Aws::Utils {

// Holds either a result or an error; the constructor that ran sets the flag and the other member
// stays default-constructed. The getters do not check, so ask IsSuccess() first.
template <typename R>
class Outcome
{
public:
    Outcome(R result) : m_result(std::move(result)), m_success(true) {}
    Outcome(Client::AWSError error) : m_error(std::move(error)), m_success(false) {}

    bool IsSuccess() const { return m_success; }
    const R &GetResult() const { return m_result; }
    R &GetResult() { return m_result; }
    const Client::AWSError &GetError() const { return m_error; }

private:
    R m_result{};
    Client::AWSError m_error;
    bool m_success = false;
};

} // namespace Aws::Utils
