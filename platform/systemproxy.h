// The proxy the system's own settings give for a URL: on Linux the proxy variables of the
// environment, on Windows the current user's Internet settings (WinHTTP).
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

class SystemProxy
{
public:
    // "scheme://host:port" of the proxy for url, empty for a direct connection.
    // Linux: fromEnvironment with this process's environment.
    // Windows: WinHttpGetIEProxyConfigForCurrentUser; with a PAC script or automatic detection set,
    // WinHttpGetProxyForUrl answers for the URL (its result kept for a few minutes per host, since
    // detection can take seconds); when that fails, the fixed proxy and bypass list apply.
    static QByteArray proxyFor(const QByteArray &url);

    // libcurl's own reading of the environment, made here so that one place decides: https_proxy
    // or HTTPS_PROXY for https, http_proxy (lower case only: a CGI server sets HTTP_PROXY from a
    // request header) for http, else all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts that
    // go direct: "*" for all, a domain (with or without a leading dot) for itself and every name
    // under it, an address, or an address block (192.168.0.0/16). A value without a scheme is an
    // HTTP proxy.
    static QByteArray fromEnvironment(const QUrl &url, const QProcessEnvironment &environment);

    // The Windows settings' forms: proxyList "host:port" for every scheme, or per scheme
    // "http=host:port;https=host:port;socks=host:port"; bypassList "<local>;*.example.org;10.*",
    // entries separated by ';', ',' or blanks, '*' and '?' as wildcards, "<local>" for any host
    // name without a dot.
    static QByteArray fromWindowsSettings(const QUrl &url, const QString &proxyList, const QString &bypassList);
};
