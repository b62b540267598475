// The launcher's single door to the analytics service.
#include "analytics/gameanalytichandler.h"

#include "analytics/analyticsclient.h"
#include "core/constants.h"

#include <QDebug>

#include <array>

namespace {

struct FileErrorForm
{
    QString longForm;
    QString shortForm;
};

// The synchronisation worker writes one of its messages with a Cyrillic capital Es in place of the
// Latin C; it is the same error and is reported the same way.
const std::array<FileErrorForm, 4> &fileErrorForms()
{
    static const std::array<FileErrorForm, 4> forms{{
        {Constants::CantOpenForReading, Constants::CantOpenForReadingShort},
        {Constants::CantOpenForWriting, Constants::CantOpenForWritingShort},
        {QStringLiteral("\u0421an't open file for reading: "), Constants::CantOpenForReadingShort},
        {QStringLiteral("\u0421an't open file for writing: "), Constants::CantOpenForWritingShort},
    }};
    return forms;
}

// File errors carry a local path, which often holds the player's account name; the report keeps
// only the kind of error, also behind the launcher's own "Launcher: " prefix.
QString withoutFilePath(const QString &text)
{
    for (const QString &prefix : {QString(), Constants::AnalyticsErrorPrefix}) {
        if (!text.startsWith(prefix))
            continue;
        const QStringView rest = QStringView(text).mid(prefix.size());
        for (const FileErrorForm &form : fileErrorForms()) {
            if (rest.startsWith(form.longForm))
                return prefix + form.shortForm;
        }
    }
    return text;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

} // namespace

GameAnalyticHandler *GameAnalyticHandler::instance()
{
    // Function-local static: created once, also when first uses race.
    static GameAnalyticHandler handler;
    return &handler;
}

GameAnalyticHandler::GameAnalyticHandler() = default;

GameAnalyticHandler::~GameAnalyticHandler() = default;

bool GameAnalyticHandler::isStarted() const
{
    std::lock_guard lock(m_mutex);
    return started;
}

void GameAnalyticHandler::start(const QString &userId, const QString &gameKey, const QString &secretKey)
{
    std::lock_guard lock(m_mutex);
    if (started)
        endSession();
    AnalyticsBackend &sdk = backend();
    sdk.configureUserId(utf8(userId));
    sdk.initialize(utf8(gameKey), utf8(secretKey));
    sdk.startSession();
    started = true;
}

void GameAnalyticHandler::end()
{
    std::lock_guard lock(m_mutex);
    if (!started)
        return;
    endSession();
}

void GameAnalyticHandler::sendEvent(const QString &eventId)
{
    std::lock_guard lock(m_mutex);
    if (!started) {
        qDebug() << "GameAnalyticHandler not started " << eventId;
        return;
    }
    qDebug() << "GameAnalyticHandler send event " << eventId;
    backend().addDesignEvent(utf8(eventId), std::string(), false);
}

void GameAnalyticHandler::sendErrorEvent(int type, const QString &text)
{
    std::lock_guard lock(m_mutex);
    qDebug() << "GameAnalyticHandler send error type " << type;
    if (!started) {
        qDebug() << "GameAnalyticHandler not started " << text;
        return;
    }
    if (type < 1 || type > 5) {
        qDebug() << "GameAnalyticHandler not found type " << type;
        return;
    }
    const QString report = withoutFilePath(text);
    backend().addErrorEvent(AnalyticsSeverity::Debug, utf8(report), std::string(), false);
    qDebug() << "GameAnalyticHandler send error event " << report;
}

void GameAnalyticHandler::setBackendForTesting(std::unique_ptr<AnalyticsBackend> replacement)
{
    std::lock_guard lock(m_mutex);
    if (started)
        endSession();
    m_backend = std::move(replacement);
}

AnalyticsBackend &GameAnalyticHandler::backend()
{
    if (!m_backend)
        m_backend = std::make_unique<AnalyticsClient>();
    return *m_backend;
}

void GameAnalyticHandler::endSession()
{
    qDebug() << "GameAnalyticHandler end session";
    AnalyticsBackend &sdk = backend();
    sdk.endSession();
    // Blocks until the client's worker has delivered or stored what it holds.
    sdk.onQuit();
    started = false;
}
