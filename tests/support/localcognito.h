// Test fixture: a real Cognito user pool service (cognito-local) on a free 127.0.0.1 port with a
// temporary data folder. Pools, app clients and users are written as the service's own data files,
// which it reads when it starts; seed before start() (seeding a running service restarts it).
//
//   LocalCognito cognito;
//   const QString pool = cognito.createUserPool();
//   const QString clientId = cognito.createUserPoolClient(pool);   // 25 lower-case letters and digits
//   cognito.addUser(pool, "player@example.com", "cognito password",
//                   {{"custom:userId", "42"}, {"custom:is_privileged", "1"}});
//   QVERIFY2(cognito.start(), qPrintable(cognito.errorText()));
//   Aws::CognitoIdentityProvider::CognitoIdentityProviderClient client(cognito.credentials(),
//                                                                    cognito.clientConfiguration());
//
// The service differs from Amazon Cognito where tests may notice: a wrong password gives
// InvalidPasswordException "Invalid password" (Cognito: NotAuthorizedException "Incorrect username or
// password."), an unknown user gives NotAuthorizedException, tokens are never verified (any JWT naming
// an existing user passes GetUser) and no ExpiresIn is returned. The destructor stops the service.
#pragma once

#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "tests/support/serviceprocess.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class LocalCognito
{
public:
    LocalCognito();
    ~LocalCognito();
    LocalCognito(const LocalCognito &) = delete;
    LocalCognito &operator=(const LocalCognito &) = delete;

    // Free port (the first start picks it, later starts keep it). False with errorText() on failure.
    bool start();
    void stop();
    bool isRunning();

    quint16 port() const { return m_port; }
    QString endpoint() const;            // "http://127.0.0.1:PORT"
    // Region "eu-central-1", endpoint override on this service, time-outs generous enough for a
    // loaded machine (connect 5 s, stall 30 s); everything else at the defaults.
    Aws::Client::ClientConfiguration clientConfiguration() const;
    // Any pair works: the service does not check signatures.
    Aws::Auth::AWSCredentials credentials() const;

    // Returns the pool id ("eu-central-1_" and 9 characters). Users sign in with their e-mail.
    QString createUserPool(const QString &name = QStringLiteral("zentrova"));
    // Returns the app client id: no secret, USER_PASSWORD_AUTH allowed.
    QString createUserPoolClient(const QString &poolId, const QString &name = QStringLiteral("launcher"));
    // A confirmed, enabled user whose Cognito password is `password`; attributes (custom ones with
    // their "custom:" prefix) come back from GetUser with "sub", "email" and "email_verified".
    bool addUser(const QString &poolId, const QString &email, const QString &password,
                 const QMap<QString, QString> &attributes = {});
    bool removeUser(const QString &poolId, const QString &email);

    QString errorText() const { return m_errorText; }

private:
    bool writeJson(const QString &relativePath, const QJsonObject &object);
    QJsonObject readJson(const QString &relativePath) const;
    bool reloadIfRunning();

    std::unique_ptr<QTemporaryDir> m_dataDir;
    ServiceProcess m_process;
    quint16 m_port = 0;
    QString m_errorText;
};
