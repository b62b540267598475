// A signed-in player as the windows hand it on: who, with which token, where the game lives.
#pragma once

#include <QString>

struct Session
{
    QString email;
    QString sessionToken; // e-mail + "#" + the access token cut to 800 characters
    QString gameFolder;
    bool developer = false;
};
