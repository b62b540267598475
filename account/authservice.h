// Sign-in against the Cognito user pool: password digest, attribute walk, early-access gate.
#pragma once

#include "aws/awscredentials.h"
#include "aws/awserror.h"
#include "aws/clientconfiguration.h"
#include "account/signinresult.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

namespace Aws::CognitoIdentityProvider {
class CognitoIdentityProviderClient;
}

class AuthService
{
public:
    // Both pointers stay owned by the caller; they are read only while the client is built.
    AuthService(Aws::Client::ClientConfiguration *configuration, Aws::Auth::AWSCredentials *credentials);
    ~AuthService();
    AuthService(const AuthService &) = delete;
    AuthService &operator=(const AuthService &) = delete;

    // (access token, error text); success when the error text is empty. passwordHashed = true
    // sends the password as given (a remembered digest), false hashes the typed password first.
    std::pair<QString, QString> login(const QString &email, const QString &password, bool passwordHashed);
    // The same sign-in with its outcome as a kind. Bounded in time: whatever the retries, requests
    // still running at the deadline are aborted and the result is Network.
    SignInResult signIn(const QString &email, const QString &password, bool passwordHashed);
    // Total time one sign-in may take (all its requests and retries together).
    void setTimeLimit(std::chrono::milliseconds limit);
    // Aborts a sign-in in progress from any thread (its result is then Network).
    void cancel();
    // Lower-case hexadecimal MD5 of the UTF-8 bytes of password + the deployment's salt.
    QString hashPassword(const QString &password);
    // email + "#" + the token, the token cut to its first 800 characters.
    QString makeSessionToken(const QString &token, const QString &email);
    // Whether the account of the latest login carries "custom:is_developer".
    bool isDeveloper() const;

private:
    enum class Gate { Open, Closed, Unreachable };
    // unreachable: the error when the gate could not be asked.
    Gate privilegeGate(const QString &accessToken, const QString &attributeName,
                       Aws::Client::AWSError *unreachable = nullptr);
    bool expired() const;
    QString errorText(const QByteArray &message) const;
    // errorText of the service message, never empty: the caller takes an empty text for success.
    QString failureText(const Aws::Client::AWSError &error) const;

    Aws::Client::ClientConfiguration *configuration;
    Aws::Auth::AWSCredentials *credentials;
    std::unique_ptr<Aws::CognitoIdentityProvider::CognitoIdentityProviderClient> client;
    QMap<QByteArray, QString> errorTexts;
    QString logPrefix;
    bool developer = false;
    std::atomic<bool> m_cancelled{false};
    std::atomic<qint64> m_deadlineMs{0}; // steady clock, 0: no sign-in running
    std::chrono::milliseconds m_timeLimit{std::chrono::seconds(20)};
};
