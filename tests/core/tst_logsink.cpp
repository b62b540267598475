// The per-run log line format, field by field, from more than one thread.
#include "core/logsink.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

const QRegularExpression linePattern(QStringLiteral(
    R"(^(Debug|Info|Warning|Critical|Fatal|Default) (.*) (\d+) (.*) 0\.3\.10 (\d\d):(\d\d):(\d\d):(\d\d\d)TR :(0x[0-9a-f]+)(0x[0-9a-f]+) (.*)$)"));

QString currentThreadTag()
{
    return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(QThread::currentThreadId()), 16);
}

} // namespace

class tst_LogSink : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QFile> m_file;
    QtMessageHandler m_previous = nullptr;

    // Read through a second handle: a line that is only in the sink's buffers does not count. Text
    // mode, as the file is written: lines end in "\r\n" on Windows.
    QByteArray fileContent() const
    {
        QFile reader(m_file->fileName());
        if (!reader.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        return reader.readAll();
    }
    QStringList fileLines() const
    {
        QString text = QString::fromUtf8(fileContent());
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_file = std::make_unique<QFile>(m_dir->filePath(QStringLiteral("run.txt")));
        QVERIFY(m_file->open(QIODevice::WriteOnly | QIODevice::Text));
        LogSink::setLogFile(m_file.get());
        m_previous = qInstallMessageHandler(LogSink::messageHandler);
    }

    void cleanup()
    {
        qInstallMessageHandler(m_previous);
        LogSink::setLogFile(nullptr);
        m_file.reset();
        m_dir.reset();
    }

    void levelAndSourceFields_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<int>("line");
        QTest::addColumn<QByteArray>("function");
        QTest::addColumn<QString>("expectedStart");

        QTest::newRow("debug") << int(QtDebugMsg) << QByteArray() << 0 << QByteArray() << "Debug  0  0.3.10 ";
        QTest::newRow("info") << int(QtInfoMsg) << QByteArray() << 0 << QByteArray() << "Info  0  0.3.10 ";
        QTest::newRow("warning") << int(QtWarningMsg) << QByteArray() << 0 << QByteArray() << "Warning  0  0.3.10 ";
        QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray() << 0 << QByteArray() << "Critical  0  0.3.10 ";
        QTest::newRow("fatal") << int(QtFatalMsg) << QByteArray() << 0 << QByteArray() << "Fatal  0  0.3.10 ";
        QTest::newRow("unknown type") << 42 << QByteArray() << 0 << QByteArray() << "Default  0  0.3.10 ";
        QTest::newRow("with source") << int(QtDebugMsg) << QByteArray("ui/loginform.cpp") << 128
                                     << QByteArray("void LoginForm::x()")
                                     << "Debug ui/loginform.cpp 128 void LoginForm::x() 0.3.10 ";
    }

    void levelAndSourceFields()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, file);
        QFETCH(int, line);
        QFETCH(QByteArray, function);
        QFETCH(QString, expectedStart);

        // Called directly: a real fatal message would end the test process.
        const QMessageLogContext context(file.isEmpty() ? nullptr : file.constData(), line,
                                         function.isEmpty() ? nullptr : function.constData(), "default");
        LogSink::messageHandler(QtMsgType(type), context, QStringLiteral("text"));

        const QStringList lines = fileLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().startsWith(expectedStart), qPrintable(lines.first()));
        QVERIFY(lines.first().endsWith(QLatin1String(" text")));
    }

    void lineFieldsFromQtStreams()
    {
        const QDateTime before = QDateTime::currentDateTimeUtc();
        qWarning() << "disk" << QStringLiteral("C:/Games") << 3;
        const QDateTime after = QDateTime::currentDateTimeUtc();

        const QStringList lines = fileLines();
        QCOMPARE(lines.size(), 1);
        const auto match = linePattern.match(lines.first());
        QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
        QCOMPARE(match.captured(1), QStringLiteral("Warning"));
        QCOMPARE(match.captured(2), QString());
        QCOMPARE(match.captured(3), QStringLiteral("0"));
        QCOMPARE(match.captured(4), QString());
        QCOMPARE(match.captured(9), currentThreadTag());
        QCOMPARE(match.captured(10), currentThreadTag());
        QCOMPARE(match.captured(11), QStringLiteral("disk \"C:/Games\" 3"));
        QVERIFY(lines.first().startsWith(QLatin1String("Warning  0  0.3.10 ")));

        // The time field is UTC while the local zone of this process is not.
        QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != 0);
        const QTime logged(match.captured(5).toInt(), match.captured(6).toInt(), match.captured(7).toInt(),
                           match.captured(8).toInt());
        QVERIFY(logged.isValid());
        const int day = 24 * 3600 * 1000;
        const int sinceBefore = (before.time().msecsTo(logged) + day) % day;
        QVERIFY2(sinceBefore <= before.msecsTo(after), qPrintable(match.captured(0)));
    }

    void messageComposition_data()
    {
        QTest::addColumn<QString>("expectedMessage");

        QTest::newRow("center") << "center x= 390  y= 78";
        QTest::newRow("found line") << "\"SettingsDevMode: \"  found in conf settings  \"production-client\"";
        QTest::newRow("quotes and controls") << "\"say \\\"hi\\\"\\tnow\"";
    }

    void messageComposition()
    {
        QFETCH(QString, expectedMessage);
        const QString row = QString::fromLatin1(QTest::currentDataTag());
        if (row == QLatin1String("center"))
            qDebug() << "center x=" << 390 << " y=" << 78;
        else if (row == QLatin1String("found line"))
            qDebug() << QStringLiteral("SettingsDevMode: ") << " found in conf settings "
                     << QStringLiteral("production-client");
        else
            qDebug() << QStringLiteral("say \"hi\"\tnow");

        const QStringList lines = fileLines();
        QCOMPARE(lines.size(), 1);
        const auto match = linePattern.match(lines.first());
        QVERIFY2(match.hasMatch(), qPrintable(lines.first()));
        QCOMPARE(match.captured(11), expectedMessage);
    }

    void multiLineMessageWrittenUnchanged()
    {
        qDebug().noquote() << "first\nsecond";
        const QByteArray content = fileContent();
        QVERIFY2(content.endsWith(" first\nsecond\n"), content.constData());
        QCOMPARE(content.count('\n'), 2);
    }

    void messagesWithoutFileAreDropped()
    {
        LogSink::setLogFile(nullptr);
        qDebug() << "before the file";
        LogSink::setLogFile(m_file.get());
        qDebug() << "after the file";

        const QStringList lines = fileLines();
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith(QLatin1String(" after the file")));
    }

    void nonAsciiIsUtf8()
    {
        qDebug() << QStringLiteral("Überprüfung ✓");
        QVERIFY(fileContent().contains(QStringLiteral("\"Überprüfung ✓\"").toUtf8()));
    }

    // Lines of two threads logging at once stay whole and carry their own thread's id twice.
    void twoThreads()
    {
        constexpr int perThread = 300;
        QString workerTag;
        std::unique_ptr<QThread> worker(QThread::create([&workerTag] {
            workerTag = currentThreadTag();
            for (int i = 0; i < perThread; ++i)
                qDebug() << "worker" << i;
        }));
        worker->start();
        for (int i = 0; i < perThread; ++i)
            qInfo() << "main" << i;
        QVERIFY(worker->wait(60000));

        const QString mainTag = currentThreadTag();
        QVERIFY(mainTag != workerTag);
        const QStringList lines = fileLines();
        QCOMPARE(lines.size(), 2 * perThread);
        int nextMain = 0;
        int nextWorker = 0;
        for (const QString &line : lines) {
            const auto match = linePattern.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            QCOMPARE(match.captured(9), match.captured(10));
            const QStringList words = match.captured(11).split(QLatin1Char(' '));
            QCOMPARE(words.size(), 2);
            if (words.first() == QLatin1String("main")) {
                QCOMPARE(match.captured(1), QStringLiteral("Info"));
                QCOMPARE(match.captured(9), mainTag);
                QCOMPARE(words.last().toInt(), nextMain++);
            } else {
                QCOMPARE(words.first(), QStringLiteral("worker"));
                QCOMPARE(match.captured(1), QStringLiteral("Debug"));
                QCOMPARE(match.captured(9), workerTag);
                QCOMPARE(words.last().toInt(), nextWorker++);
            }
        }
        QCOMPARE(nextMain, perThread);
        QCOMPARE(nextWorker, perThread);
    }
};

int main(int argc, char *argv[])
{
    // A zone far from UTC, so a local time in the time field cannot pass for UTC.
    qputenv("TZ", "<+0545>-05:45");
    tzset();
    QCoreApplication app(argc, argv);
    tst_LogSink test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logsink.moc"
