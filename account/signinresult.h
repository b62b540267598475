// How a sign-in ended, as a type the login window and its callers switch on.
#pragma once

#include <QString>

struct SignInResult
{
    enum class Kind {
        SignedIn,
        WrongCredentials, // the pool refused the e-mail and password
        NoEarlyAccess,    // the early-access gate is closed for this account
        NoUserId,         // the account carries no usable user id
        Network,          // no answer: refused, reset, time-out, or the sign-in took too long
        Proxy,            // the proxy refused or asks for credentials; errorText says which
        Service,          // the service answered with something else (a challenge, an unknown error)
    };

    Kind kind = Kind::Service;
    QString accessToken; // non-empty exactly when kind is SignedIn
    QString errorText;   // the service's text as the design maps it; empty when signed in
    bool developer = false;

    bool succeeded() const { return kind == Kind::SignedIn; }
};
