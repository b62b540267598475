/*
 * Works out the proxy for a URL and returns it as text with a scheme, or empty when none applies.
 * proxyFor is the entry point: on Windows it reads the current user's settings, asks a
 * configuration script or automatic detection when either is set, and falls back to the fixed
 * proxy list; elsewhere it uses the process environment. Both sources check their bypass list
 * before they choose a proxy. Script answers are shared between threads through a cache guarded by
 * a mutex.
 */
#include "platform/systemproxy.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

#ifdef Q_OS_WIN
#include <QDateTime>
#include <QHash>

#include <mutex>

#include <windows.h>
#include <winhttp.h>
#endif

namespace {

QString hostOf(const QUrl &url)
{
    // QUrl gives an IPv6 host without its brackets, as the lists spell it.
    return url.host(QUrl::FullyDecoded).toLower();
}

// A proxy as libcurl takes it: with a scheme, http when none is written.
QByteArray withScheme(QString value, const QString &defaultScheme = QStringLiteral("http"))
{
    value = value.trimmed();
    if (value.isEmpty())
        return {};
    if (!value.contains(QLatin1String("://")))
        value.prepend(defaultScheme + QStringLiteral("://"));
    return value.toUtf8();
}

// Decides one no_proxy entry. A numeric host is compared only with addresses and subnets, and a
// named host only by its domain; "*" matches either. The host must already be in lower case.
bool noProxyEntryMatches(const QString &host, QString entry)
{
    entry = entry.trimmed().toLower();
    // Brackets around an IPv6 address are dropped, "[::1]" becoming "::1", to match what hostOf
    // returns.
    if (entry.startsWith(QLatin1Char('[')) && entry.contains(QLatin1Char(']')))
        entry = entry.mid(1).remove(QLatin1Char(']'));
    if (entry.isEmpty())
        return false;
    if (entry == QLatin1String("*"))
        return true;
    const QHostAddress address(host);
    if (!address.isNull()) {
        if (entry.contains(QLatin1Char('/'))) {
            const auto subnet = QHostAddress::parseSubnet(entry);
            return subnet.second >= 0 && address.isInSubnet(subnet);
        }
        const QHostAddress listed(entry);
        return !listed.isNull() && listed.isEqual(address);
    }
    if (entry.startsWith(QLatin1Char('.')))
        entry.remove(0, 1);
    // The added dot keeps the match on whole labels: "example.com" covers itself and
    // "a.example.com" but not "badexample.com".
    return host == entry || host.endsWith(QLatin1Char('.') + entry);
}

bool bypassedByNoProxy(const QString &host, const QString &noProxy)
{
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    const QStringList entries = noProxy.split(separators, Qt::SkipEmptyParts);
    for (const QString &entry : entries) {
        if (noProxyEntryMatches(host, entry))
            return true;
    }
    return false;
}

// '*' any run of characters, '?' one; the whole name must match, case aside.
bool wildcardMatches(const QString &pattern, const QString &text)
{
    // star is the latest '*' and resume the text position up to which it has swallowed. On a
    // mismatch that star takes one more character and matching restarts behind it. For "*.b" on
    // "a.b.b" the pattern is used up at t = 3 with text left, so the star grows until the last
    // ".b" fits. Characters are compared exactly; the caller has put both sides in lower case.
    qsizetype p = 0, t = 0, star = -1, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == QLatin1Char('?') || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == QLatin1Char('*')) {
            star = p++;
            resume = t;
        } else if (star >= 0) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left over at the end match the empty rest.
    while (p < pattern.size() && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pattern.size();
}

bool bypassedByWindowsList(const QUrl &url, const QString &bypassList)
{
    const QString host = hostOf(url);
    // port() is -1 when the URL names no port, so an entry with a port can match only a URL that
    // spells it out.
    const QString hostAndPort = url.port() >= 0 ? host + QLatin1Char(':') + QString::number(url.port()) : host;
    static const QRegularExpression separators(QStringLiteral("[;,\\s]+"));
    for (QString entry : bypassList.split(separators, Qt::SkipEmptyParts)) {
        entry = entry.toLower();
        if (entry == QLatin1String("<local>")) {
            // A local name has no dot; the colon test keeps IPv6 addresses, which have no dot
            // either, from counting as local.
            if (!host.contains(QLatin1Char('.')) && !host.contains(QLatin1Char(':')))
                return true;
            continue;
        }
        if (const qsizetype scheme = entry.indexOf(QLatin1String("://")); scheme >= 0) {
            if (entry.left(scheme) != url.scheme().toLower())
                continue;
            entry = entry.mid(scheme + 3);
        }
        if (wildcardMatches(entry, host) || wildcardMatches(entry, hostAndPort))
            return true;
    }
    return false;
}

} // namespace

QByteArray SystemProxy::fromEnvironment(const QUrl &url, const QProcessEnvironment &environment)
{
    const auto value = [&environment](const char *lower, const char *upper) {
        QString found = environment.value(QLatin1String(lower));
        // The upper-case name is a fallback, read when the lower-case one is unset or empty.
        if (found.isEmpty() && upper)
            found = environment.value(QLatin1String(upper));
        return found.trimmed();
    };
    const QString scheme = url.scheme().toLower();
    const QString noProxy = value("no_proxy", "NO_PROXY");
    if (!noProxy.isEmpty() && bypassedByNoProxy(hostOf(url), noProxy))
        return {};
    // Only the lower-case name is read for http, as libcurl does: under CGI the upper-case one can
    // carry a request's Proxy header.
    QString proxy = scheme == QLatin1String("https") ? value("https_proxy", "HTTPS_PROXY")
                                                     : value("http_proxy", nullptr);
    if (proxy.isEmpty())
        proxy = value("all_proxy", "ALL_PROXY");
    return withScheme(proxy);
}

QByteArray SystemProxy::fromWindowsSettings(const QUrl &url, const QString &proxyList, const QString &bypassList)
{
    if (proxyList.trimmed().isEmpty() || bypassedByWindowsList(url, bypassList))
        return {};
    const QString scheme = url.scheme().toLower();
    QString forScheme, forAll, socks;
    static const QRegularExpression separators(QStringLiteral("[;\\s]+"));
    for (const QString &entry : proxyList.split(separators, Qt::SkipEmptyParts)) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        if (equals < 0) {
            if (forAll.isEmpty())
                forAll = entry;
            continue;
        }
        const QString name = entry.left(equals).trimmed().toLower();
        const QString value = entry.mid(equals + 1).trimmed();
        if (name == scheme && forScheme.isEmpty())
            forScheme = value;
        else if (name == QLatin1String("socks") && socks.isEmpty())
            socks = value;
    }
    if (!forScheme.isEmpty())
        return withScheme(forScheme);
    if (!forAll.isEmpty())
        return withScheme(forAll);
    // Windows' "socks=" is SOCKS 4 (names resolved by the proxy where it can: 4a).
    return withScheme(socks, QStringLiteral("socks4a"));
}

#ifdef Q_OS_WIN

namespace {

// Takes over a string that WinHTTP allocated, copies it and frees it, so the pointer must not be
// used afterwards. Null gives an empty string.
QString takeGlobal(LPWSTR text)
{
    if (!text)
        return {};
    const QString result = QString::fromWCharArray(text);
    GlobalFree(text);
    return result;
}

// Failures are stored too, with answered false, so that a repeated request does not wait for the
// same failure again.
struct CachedAnswer
{
    bool answered = false;
    QByteArray proxy;
    qint64 expiresMs = 0;
};

// The answer of a PAC script or automatic detection for scheme://host[:port]; false when it failed.
bool askScript(const QUrl &url, const QString &pacUrl, bool autoDetect, QByteArray *proxy)
{
    static std::mutex mutex;
    static QHash<QString, CachedAnswer> cache;
    // The path is not part of the key: all URLs with the same scheme and authority share one
    // answer.
    const QString key = url.scheme() + QStringLiteral("://") + url.authority();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        // Locked only around the cache, not during the WinHTTP call, so a slow script does not
        // hold up threads asking about other hosts. Two threads may ask for the same key at once;
        // the later answer replaces the earlier.
        std::lock_guard lock(mutex);
        const auto found = cache.constFind(key);
        if (found != cache.cend() && found->expiresMs > now) {
            *proxy = found->proxy;
            return found->answered;
        }
    }
    HINTERNET session = WinHttpOpen(L"Zentrova Launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session)
        return false;
    // Fetching the script and running it must not hold a request for long.
    WinHttpSetTimeouts(session, 5000, 5000, 5000, 5000);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    // options keeps only a pointer into this string, so it has to live until WinHttpGetProxyForUrl
    // returns.
    const std::wstring script = pacUrl.toStdWString();
    if (!pacUrl.isEmpty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script.c_str();
    }
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring target = url.toString(QUrl::FullyEncoded).toStdWString();
    const bool answered = WinHttpGetProxyForUrl(session, target.c_str(), &options, &info);
    WinHttpCloseHandle(session);
    // Detection finding nothing is the common case on a home network; it is not asked again for
    // every request.
    constexpr qint64 keptMs = 5 * 60 * 1000;
    if (!answered) {
        std::lock_guard lock(mutex);
        cache.insert(key, {false, QByteArray(), now + keptMs});
        return false;
    }
    // Both strings are taken whatever the access type, because that is also what frees them.
    const QString list = takeGlobal(info.lpszProxy);
    const QString bypass = takeGlobal(info.lpszProxyBypass);
    *proxy = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? SystemProxy::fromWindowsSettings(url, list, bypass)
                                                                  : QByteArray();
    std::lock_guard lock(mutex);
    cache.insert(key, {true, *proxy, now + keptMs});
    // True with an empty proxy means that the answer was a direct connection, or that the bypass
    // list covers the URL; the caller then does not fall back to the fixed list.
    return true;
}

} // namespace

QByteArray SystemProxy::proxyFor(const QByteArray &url)
{
    const QUrl parsed = QUrl::fromEncoded(url);
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings))
        return {};
    // All three strings are taken before the first return that follows, so none of them leaks.
    const QString proxyList = takeGlobal(settings.lpszProxy);
    const QString bypassList = takeGlobal(settings.lpszProxyBypass);
    const QString pacUrl = takeGlobal(settings.lpszAutoConfigUrl);
    if (settings.fAutoDetect || !pacUrl.isEmpty()) {
        QByteArray answer;
        // The fixed list is used only when the script or detection gave no answer; an empty answer
        // is final.
        if (askScript(parsed, pacUrl, settings.fAutoDetect, &answer))
            return answer;
    }
    return fromWindowsSettings(parsed, proxyList, bypassList);
}

#else

QByteArray SystemProxy::proxyFor(const QByteArray &url)
{
    return fromEnvironment(QUrl::fromEncoded(url), QProcessEnvironment::systemEnvironment());
}

#endif
