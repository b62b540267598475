#include "aws/proxypolicy.h"

#include <QDebug>
#include <QUrl>

#include <curl/curl.h>

#include <mutex>

namespace Aws::Http {

namespace {

struct State
{
    std::mutex mutex;
    QByteArray deployed;
    ProxyPolicy::SystemLookup systemLookup;
};

State &state()
{
    static State instance;
    return instance;
}

} // namespace

void ProxyPolicy::install(const QByteArray &deployed, SystemLookup systemLookup)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.deployed = deployed.trimmed();
    s.systemLookup = std::move(systemLookup);
    if (s.deployed.isEmpty())
        qDebug().noquote() << "Proxy: the system's settings decide";
    else
        qDebug().noquote() << "Proxy: deployed" << forLog(s.deployed);
}

void ProxyPolicy::reset()
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.deployed.clear();
    s.systemLookup = nullptr;
}

QByteArray ProxyPolicy::proxyFor(const QByteArray &url)
{
    State &s = state();
    SystemLookup lookup;
    {
        std::lock_guard lock(s.mutex);
        if (s.deployed.compare("direct", Qt::CaseInsensitive) == 0)
            return {};
        if (!s.deployed.isEmpty())
            return s.deployed;
        lookup = s.systemLookup;
    }
    // Outside the lock: a PAC script on Windows may take a while to answer.
    return lookup ? lookup(url) : QByteArray();
}

QByteArray ProxyPolicy::applyTo(void *curlHandle, const QByteArray &url)
{
    auto *curl = static_cast<CURL *>(curlHandle);
    const QByteArray proxy = proxyFor(url);
    // "" is libcurl's word for "no proxy, whatever the environment says"; an empty no-proxy list
    // keeps a chosen proxy from being bypassed by a no_proxy variable the system lookup already
    // weighed (or that a deployed proxy overrides).
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.constData());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    return proxy;
}

QByteArray ProxyPolicy::forLog(const QByteArray &proxy)
{
    const QUrl url = QUrl::fromEncoded(proxy.contains("://") ? proxy : "http://" + proxy);
    if (!url.isValid())
        return "(unreadable proxy setting)";
    return url.toEncoded(QUrl::RemoveUserInfo);
}

} // namespace Aws::Http
