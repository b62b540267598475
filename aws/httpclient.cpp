// Transfers run on the caller's thread; the handle is reset between requests but keeps its
// connection and DNS caches, so consecutive requests of one client reuse the connection.
#include "aws/httpclient.h"

#include "aws/proxypolicy.h"

#include <QDebug>

#include <curl/curl.h>

#include <algorithm>

namespace Aws::Http {

namespace {

// Larger announced bodies grow as they arrive instead of trusting the header with memory.
constexpr qsizetype MaxPreallocation = qsizetype(1) * 1024 * 1024;
// An error reply is a short XML or JSON document; anything longer is cut, never held whole.
constexpr qint64 MaxErrorBody = 64 * 1024;
// Below this many bytes per second for the stall time, a transfer is cut and takes its second
// chance: a server trickling bytes must not hold a connection for ever.
constexpr long MinimumRate = 1024;

// Schannel (Windows' own TLS, the backend of the Windows build) fails a handshake whose
// certificate's revocation cannot be checked because the CRL or OCSP server is out of reach, which
// behind office firewalls is common. Best effort, as browsers do: a certificate that is known to be
// revoked is still refused, an unanswered check is not held against the server. The OpenSSL
// backend checks no revocation at all, so this changes nothing there.
long sslOptions()
{
    static const long options = [] {
        const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
        const bool schannel = info && info->ssl_version && QByteArray(info->ssl_version).contains("Schannel");
        return schannel ? long(CURLSSLOPT_REVOKE_BEST_EFFORT) : 0L;
    }();
    return options;
}

bool isTlsFailure(CURLcode code)
{
    switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

// What a proxy said, when one was in the way. Errors of the server behind it come back as
// replies and are the caller's to judge; these are the proxy's own.
HttpResponse::ProxyFailure proxyFailureOf(CURL *curl, CURLcode code, const HttpResponse &response)
{
    using F = HttpResponse::ProxyFailure;
    long connectCode = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // The tunnel for https: the proxy answers CONNECT itself.
    if (connectCode == 407)
        return F::AuthenticationRequired;
    if (connectCode == 403)
        return F::Refused;
    // With a proxy set, libcurl connects to nothing else: a failed connect is the proxy's.
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_PROXY)
        return F::Refused;
    if (code != CURLE_OK)
        return F::None;
    // Plain http goes to the proxy as a request: 407 comes only from a proxy; a 403 is the proxy's
    // when it says so (RFC 9209's Proxy-Status, or Squid's own header), else the server's.
    if (response.status == 407)
        return F::AuthenticationRequired;
    if (response.status == 403 && (!response.header("proxy-status").isEmpty() || !response.header("x-squid-error").isEmpty()))
        return F::Refused;
    return F::None;
}

struct SlistDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

} // namespace

QByteArray HttpRequest::url() const
{
    QByteArray result = scheme + "://" + authority + path;
    if (!query.isEmpty()) {
        result += '?';
        bool first = true;
        for (const auto &[name, value] : query) {
            if (!first)
                result += '&';
            first = false;
            result += name.toPercentEncoding("-_.~");
            // A bare sub-resource ("?acl") is written as S3 documents it; it is signed as "acl=".
            if (!value.isEmpty())
                result += '=' + value.toPercentEncoding("-_.~");
        }
    }
    return result;
}

void HttpRequest::setHeader(const QByteArray &name, const QByteArray &value)
{
    for (auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers.append({name, value});
}

QByteArray HttpResponse::header(const QByteArray &lowerCaseName) const
{
    for (const auto &[name, value] : headers) {
        if (name == lowerCaseName)
            return value;
    }
    return {};
}

struct HttpClient::Transfer
{
    HttpResponse *response = nullptr;
    const HttpRequest *request = nullptr;
    const std::function<bool()> *cancelCheck = nullptr;
    const std::function<void(Client::RequestActivity)> *activity = nullptr;
    bool cancelled = false;
    // A HEAD reply announces the object's length but carries no body.
    bool expectBody = true;
    bool replyChecked = false;
    // The error document reached MaxErrorBody and the connection was dropped instead of drained.
    bool errorBodyCut = false;

    bool success() const { return response->status >= 200 && response->status < 300; }
    void answered() const
    {
        if (*activity)
            (*activity)(Client::RequestActivity::Answered);
    }
    // The first body byte of a 2xx reply: its headers are complete.
    bool checkReply()
    {
        if (replyChecked)
            return !response->refused;
        replyChecked = true;
        if (success() && request->acceptReply && !request->acceptReply(*response))
            response->refused = true;
        return !response->refused;
    }
};

HttpClient::HttpClient(const Client::ClientConfiguration &configuration)
    : m_configuration(configuration), m_handle(curl_easy_init())
{
}

HttpClient::~HttpClient()
{
    if (m_handle)
        curl_easy_cleanup(static_cast<CURL *>(m_handle));
}

size_t HttpClient::onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t length = size * count;
    transfer->answered();
    const QByteArray line = QByteArray(data, qsizetype(length)).trimmed();
    HttpResponse &response = *transfer->response;
    if (line.startsWith("HTTP/")) {
        // A new status line (after "100 Continue" or similar) starts the reply afresh.
        response.headers.clear();
        response.body.clear();
        const QList<QByteArray> parts = line.split(' ');
        response.status = parts.size() > 1 ? parts.at(1).toInt() : 0;
        return length;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) {
        QByteArray name = line.left(colon).trimmed().toLower();
        QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length" && transfer->expectBody && transfer->success() && !transfer->request->bodySink) {
            bool ok = false;
            const qint64 announced = value.toLongLong(&ok);
            if (ok && announced > 0 && announced <= transfer->request->maxBodyBytes)
                response.body.reserve(qsizetype(std::min<qint64>(announced, MaxPreallocation)));
        }
        response.headers.append({std::move(name), std::move(value)});
    }
    return length;
}

size_t HttpClient::onBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t length = size * count;
    transfer->answered();
    HttpResponse &response = *transfer->response;
    const HttpRequest &request = *transfer->request;
    if (!transfer->success()) {
        // Only the start of an error document is kept. A real one is far smaller; what goes past
        // the limit is not drained (a hostile server could send gigabytes per retry): the
        // connection is dropped and the reply stands with what was kept.
        const qint64 room = MaxErrorBody - response.body.size();
        if (room > 0)
            response.body.append(data, qsizetype(std::min<qint64>(room, qint64(length))));
        if (qint64(length) < room)
            return length;
        transfer->errorBodyCut = true;
        return 0;
    }
    if (!transfer->checkReply())
        return 0;
    if (request.bodySink) {
        if (!request.bodySink(data, length)) {
            response.refused = true;
            return 0;
        }
    } else {
        if (response.body.size() + qint64(length) > request.maxBodyBytes) {
            response.refused = true;
            return 0;
        }
        response.body.append(data, qsizetype(length));
    }
    response.bodyBytes += qint64(length);
    return length;
}

int HttpClient::onProgress(void *user, long long, long long, long long, long long)
{
    auto *transfer = static_cast<Transfer *>(user);
    if (*transfer->cancelCheck && (*transfer->cancelCheck)()) {
        transfer->cancelled = true;
        return 1;
    }
    return 0;
}

QByteArray HttpClient::userAgent()
{
    // Named in every request, so a CDN's or a studio's logs can tell launchers and their versions apart.
    static const QByteArray agent = QByteArrayLiteral("ZentrovaLauncher/" ZENTROVA_VERSION " libcurl/")
        + QByteArray(curl_version_info(CURLVERSION_NOW)->version);
    return agent;
}

HttpResponse HttpClient::perform(const HttpRequest &request)
{
    std::lock_guard lock(m_mutex);
    HttpResponse response;
    CURL *curl = static_cast<CURL *>(m_handle);
    if (!curl) {
        response.transportFailed = true;
        response.transportDetail = QStringLiteral("curl_easy_init failed");
        return response;
    }
    curl_easy_reset(curl);

    Transfer transfer;
    transfer.response = &response;
    transfer.request = &request;
    transfer.cancelCheck = &m_configuration.cancelCheck;
    transfer.activity = &m_configuration.activity;
    transfer.expectBody = request.method != "HEAD";

    const QByteArray url = request.url();
    curl_easy_setopt(curl, CURLOPT_URL, url.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().constData());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, m_configuration.connectTimeoutMs));
    // The request time-out is a stall limit, not a cap on the transfer: a 56 MiB part may take
    // minutes on a slow line but must not hang on a dead connection.
    const long stallSeconds = std::max(1L, (m_configuration.requestTimeoutMs + 999) / 1000);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, MinimumRate);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stallSeconds);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, m_configuration.verifySSL ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, m_configuration.verifySSL ? 2L : 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, sslOptions());
    const QByteArray proxy = ProxyPolicy::applyTo(curl, url);
    if (!proxy.isEmpty())
        response.proxy = ProxyPolicy::forLog(proxy);

    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST")
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.constData());
        if (request.method == "POST" || request.method == "PUT") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.constData());
        }
    }

    std::unique_ptr<curl_slist, SlistDeleter> headerList;
    auto addHeader = [&headerList](const QByteArray &line) {
        curl_slist *extended = curl_slist_append(headerList.get(), line.constData());
        if (extended) {
            (void)headerList.release();
            headerList.reset(extended);
        }
    };
    for (const auto &[name, value] : request.headers)
        addHeader(name + ": " + value);
    // Uploads are small and signed as a whole: no "100 Continue" round trip, no form content type.
    addHeader("Expect:");
    if (request.method == "PUT" || request.method == "POST") {
        bool hasType = false;
        for (const auto &header : request.headers)
            hasType = hasType || header.first.compare("content-type", Qt::CaseInsensitive) == 0;
        if (!hasType)
            addHeader("Content-Type:");
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());

    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpClient::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpClient::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpClient::onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);

    if (m_configuration.activity)
        m_configuration.activity(Client::RequestActivity::Started);
    const CURLcode code = curl_easy_perform(curl);
    if (m_configuration.activity)
        m_configuration.activity(Client::RequestActivity::Ended);
    // The list and the error buffer die with this frame; the handle must not point at them.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    if (!proxy.isEmpty()) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK)
            response.status = int(status);
        response.proxyFailure = proxyFailureOf(curl, code, response);
        if (response.proxyFailure != HttpResponse::ProxyFailure::None) {
            // The proxy's refusal page is not the server's reply: no body, no status of the server.
            response.transportFailed = true;
            response.refused = false;
            response.status = 0;
            response.body.clear();
            response.transportDetail = QStringLiteral("proxy %1: %2")
                                           .arg(QString::fromUtf8(response.proxy),
                                                code == CURLE_OK ? QStringLiteral("HTTP %1").arg(status)
                                                                 : QString::fromUtf8(curl_easy_strerror(code)));
            if (errorBuffer[0])
                response.transportDetail += QStringLiteral(": ") + QString::fromUtf8(errorBuffer).trimmed();
            return response;
        }
    }
    if (code == CURLE_OK && !transfer.replyChecked && transfer.expectBody)
        transfer.checkReply(); // a reply without a body still has to pass the check
    if (response.refused) {
        response.transportFailed = false;
        response.body.clear();
        return response;
    }
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && transfer.errorBodyCut)) {
        response.transportFailed = true;
        response.cancelled = transfer.cancelled;
        response.tlsFailed = isTlsFailure(code);
        response.transportDetail = QString::fromUtf8(curl_easy_strerror(code));
        if (errorBuffer[0])
            response.transportDetail += QStringLiteral(": ") + QString::fromUtf8(errorBuffer).trimmed();
        response.body.clear();
        return response;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status = int(status);
    return response;
}

} // namespace Aws::Http
