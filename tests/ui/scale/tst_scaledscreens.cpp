// The login and play windows on the screens players have: 1366 x 768, 1920 x 1080 and 2560 x 1440,
// each at 100, 125, 150 and 200 %, less a taskbar of 48 pixels at the screen's scale. Each screen is
// an offscreen screen of that size and DPI in a process of its own (this executable run again with
// --window): the launcher's own start-up measures it, scales the windows where needed and centres
// them; the child prints what it sees and the table checks it.
#include "assets/zentrovaassets.h"
#include "aws/awscredentials.h"
#include "aws/clientconfiguration.h"
#include "core/settingsdevmode.h"
#include "ui/login/loginform.h"
#include "ui/play/playwindow.h"
#include "ui/widgets/custombutton.h"
#include "ui/widgets/windowscale.h"

#include <QApplication>
#include <QFontDatabase>
#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

constexpr int TaskbarHeight = 48;

QJsonArray rect(const QRect &r)
{
    return {r.x(), r.y(), r.width(), r.height()};
}

QRect rect(const QJsonValue &value)
{
    const QJsonArray a = value.toArray();
    return {a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt()};
}

// What the child reports on one button: where it is on the screen, and whether a press at its
// centre reaches it (nothing above it, the scaled window maps the point back onto it).
QJsonObject buttonFacts(QWidget *window, const char *name)
{
    auto *button = window->findChild<CustomButton *>(QLatin1String(name));
    if (!button)
        return {};
    const QRect global(button->mapToGlobal(QPoint(0, 0)), button->size());
    return {{"name", QLatin1String(name)},
            {"rect", rect(global)},
            {"visible", button->isVisible()},
            {"hit", QApplication::widgetAt(global.center()) == button}};
}

// The child: the launcher's start-up on the screen the environment describes.
int runWindow(int argc, char **argv)
{
    const QString which = QString::fromLatin1(argv[2]);
    const qreal factor = WindowScale::applyBeforeApplication(argc, argv);
    QApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    initZentrovaAssets();
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/Jura-Light.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/assets/fonts/GemunuLibre-Light.ttf"));

    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost))
        return 2;
    const quint16 port = probe.serverPort();
    probe.close();
    Aws::Client::ClientConfiguration configuration;
    configuration.region = "eu-central-1";
    configuration.endpointOverride = "http://127.0.0.1:" + std::to_string(port);
    configuration.scheme = Aws::Http::Scheme::HTTP;
    configuration.maxRetries = 0;
    Aws::Auth::AWSCredentials credentials{"local-key", "local-secret"};
    SettingsDevMode::setValueForTesting(QStringLiteral("s3Endpoint"), QString::fromStdString(configuration.endpointOverride));
    SettingsDevMode::setValueForTesting(QStringLiteral("connectivityProbeHost"), QStringLiteral("127.0.0.1:%1").arg(port));
    SettingsDevMode::setValueForTesting(QStringLiteral("cognitoEndpoint"), QStringLiteral("http://127.0.0.1:%1").arg(port));
    QTemporaryDir folder;

    QWidget *window = nullptr;
    QStringList buttons;
    if (which == QLatin1String("play")) {
        window = new PlayWindow(&configuration, &credentials, QStringLiteral("player@example.com"),
                                QStringLiteral("token"), folder.path(), false);
        buttons << QStringLiteral("playButton") << QStringLiteral("fixClientButton");
    } else {
        auto *login = new LoginForm(false);
        login->updateFinished(false);
        login->startReadCredentials();
        window = login;
        buttons << QStringLiteral("loginBaseButton");
    }
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->move(WindowScale::centredOnPrimaryScreen(window->size()));
    window->show();
    if (!QTest::qWaitForWindowExposed(window))
        return 3;

    QJsonArray facts;
    for (const QString &name : std::as_const(buttons))
        facts.append(buttonFacts(window, qPrintable(name)));
    if (which == QLatin1String("login")) {
        // The sign-in button is on the fields the base screen's button opens.
        auto *base = window->findChild<CustomButton *>(QStringLiteral("loginBaseButton"));
        if (base && base->isEnabled()) {
            QTest::mouseClick(base, Qt::LeftButton);
            QApplication::processEvents();
        }
        facts.append(buttonFacts(window, "loginButton"));
    }
    const QJsonObject report{{"factor", factor},
                             {"available", rect(window->screen()->availableGeometry())},
                             {"frame", rect(window->frameGeometry())},
                             {"size", rect(QRect(QPoint(), window->size()))},
                             {"dpr", window->devicePixelRatioF()},
                             {"artRatio", window->findChild<QLabel *>(QStringLiteral("artLabel"))->pixmap().devicePixelRatio()},
                             {"buttons", facts}};
    std::fputs(QJsonDocument(report).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fflush(stdout);
    delete window;
    return 0;
}

} // namespace

class TestScaledScreens : public QObject
{
    Q_OBJECT

private slots:
    void fitFactor_data();
    void fitFactor();
    void windowFits_data();
    void windowFits();
};

namespace {

void screenRows()
{
    QTest::addColumn<QSize>("screen"); // physical pixels
    QTest::addColumn<int>("percent");
    for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080), QSize(2560, 1440)}) {
        for (const int percent : {100, 125, 150, 200}) {
            QTest::addRow("%dx%d at %d%%", screen.width(), screen.height(), percent) << screen << percent;
        }
    }
}

// The available area in device-independent pixels: the screen at its scale less the taskbar.
QRect available(const QSize &screen, int percent)
{
    return QRect(0, 0, screen.width() * 100 / percent, screen.height() * 100 / percent - TaskbarHeight);
}

} // namespace

void TestScaledScreens::fitFactor_data()
{
    screenRows();
}

void TestScaledScreens::fitFactor()
{
    QFETCH(QSize, screen);
    QFETCH(int, percent);
    const QRect area = available(screen, percent);
    const qreal factor = WindowScale::fitFactor(WindowScale::designSize(), area);
    const bool fits = area.width() >= 1140 && area.height() >= 924;
    if (fits) {
        QCOMPARE(factor, 1.0);
    } else {
        QVERIFY(factor < 1.0);
        QVERIFY(std::ceil(1140 * factor) <= area.width());
        QVERIFY(std::ceil(924 * factor) <= area.height());
        // No smaller than it needs to be.
        QVERIFY(1140 * (factor + 0.02) > area.width() || 924 * (factor + 0.02) > area.height());
    }
}

void TestScaledScreens::windowFits_data()
{
    QTest::addColumn<QString>("window");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("percent");
    for (const char *window : {"login", "play"}) {
        for (const QSize screen : {QSize(1366, 768), QSize(1920, 1080), QSize(2560, 1440)}) {
            for (const int percent : {100, 125, 150, 200}) {
                QTest::addRow("%s on %dx%d at %d%%", window, screen.width(), screen.height(), percent)
                    << QString::fromLatin1(window) << screen << percent;
            }
        }
    }
}

void TestScaledScreens::windowFits()
{
#ifdef Q_OS_WIN
    // Wine hands a child process no QT_* variable, so the child cannot be given its screen there.
    QSKIP("each case runs in a child process given its screen through QT_* variables");
#endif
    QFETCH(QString, window);
    QFETCH(QSize, screen);
    QFETCH(int, percent);

    // The screen as the platform reports it: its pixels less the taskbar, its DPI at its scale.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int taskbar = TaskbarHeight * percent / 100;
    const QJsonObject screenObject{{"name", "s"},
                                   {"x", 0},
                                   {"y", 0},
                                   {"width", screen.width()},
                                   {"height", screen.height() - taskbar},
                                   {"logicalDpi", 96 * percent / 100.0},
                                   {"logicalBaseDpi", 96},
                                   {"dpr", 1}};
    const QString config = dir.filePath(QStringLiteral("screen.json"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(QJsonObject{{"screens", QJsonArray{screenObject}}}).toJson());
    file.close();

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    env.remove(QStringLiteral("QT_SCALE_FACTOR"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(dir.path());
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--window"), window});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray err = child.readAllStandardError();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, err.constData());
    const QByteArray out = child.readAllStandardOutput();
    const QJsonObject report = QJsonDocument::fromJson(out.mid(out.lastIndexOf('\n') + 1)).object();
    QVERIFY2(!report.isEmpty(), out.constData());

    const qreal factor = report.value("factor").toDouble();
    const QRect area = rect(report.value("available"));
    const QRect frame = rect(report.value("frame"));
    const QByteArray facts = out + err;
    // The platform's screen is the one described: its area at the screen's scale and the factor.
    QCOMPARE(area.width(), qRound(screen.width() * 100.0 / percent / factor));
    // The window keeps its design size (give or take the pixel the toolkit rounds the scaled size to
    // whole screen pixels by) and lies inside the available area.
    const QSize size = rect(report.value("size")).size();
    QVERIFY2(qAbs(size.width() - 1140) <= 1 && qAbs(size.height() - 924) <= 1, out.constData());
    QVERIFY2(area.contains(frame), facts.constData());
    // Drawn at the screen's scale times the factor: 1 where the design fits as it is.
    QVERIFY2(qAbs(report.value("dpr").toDouble() - percent / 100.0 * factor) < 1e-4, out.constData());
    // The artwork is resampled to the screen's pixels, not stretched by the painter.
    QVERIFY2(qAbs(report.value("artRatio").toDouble() - report.value("dpr").toDouble()) < 1e-4, out.constData());
    const QRect expected = available(screen, percent);
    if (expected.width() >= 1140 && expected.height() >= 924)
        QCOMPARE(factor, 1.0);
    else
        QVERIFY(factor < 1.0);
    // Every button the table names is on the screen, inside the window, and a press reaches it.
    const QJsonArray buttons = report.value("buttons").toArray();
    QCOMPARE(buttons.size(), 2);
    for (const QJsonValue &value : buttons) {
        const QJsonObject button = value.toObject();
        QVERIFY2(!button.isEmpty(), facts.constData());
        const QByteArray name = button.value("name").toString().toUtf8();
        QVERIFY2(button.value("visible").toBool(), name.constData());
        QVERIFY2(frame.contains(rect(button.value("rect"))), name.constData());
        QVERIFY2(button.value("hit").toBool(), name.constData());
    }
}

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    QApplication app(argc, argv);
    TestScaledScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scaledscreens.moc"
