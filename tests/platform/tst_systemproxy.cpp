// The system's proxy settings as the launcher reads them: the environment's variables (Linux) and
// the Windows settings' own forms, both as pure rules over a table of cases.
#include "platform/systemproxy.h"

#include <QTest>

// Feeds proxy settings to two functions and compares the proxy address each returns for a
// requested URL, where an empty result means a direct connection. Each table of rows drives the
// test function of the same name: one builds an environment from NAME=value strings, the other
// passes a proxy list and a bypass list as plain text. Since the settings are arguments, the
// outcome does not depend on the proxy configured on the machine running the tests.
class tst_SystemProxy : public QObject
{
    Q_OBJECT

private slots:
    void environment_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QStringList>("variables"); // NAME=value
        QTest::addColumn<QString>("expected");

        // An https address whose host has several labels, so the no_proxy rows can match it by a
        // parent domain or by a longer suffix.
        const QString s3 = QStringLiteral("https://bucket.s3.eu-central-1.amazonaws.com/key");
        QTest::newRow("nothing set: direct") << s3 << QStringList{} << "";
        QTest::newRow("https_proxy for https") << s3 << QStringList{"https_proxy=http://proxy.corp:3128"}
                                               << "http://proxy.corp:3128";
        QTest::newRow("upper-case HTTPS_PROXY") << s3 << QStringList{"HTTPS_PROXY=proxy.corp:8080"}
                                                << "http://proxy.corp:8080";
        // The variable is chosen by the scheme of the requested address, with no fallback from
        // https to http_proxy.
        QTest::newRow("http_proxy is not for https") << s3 << QStringList{"http_proxy=proxy.corp:3128"} << "";
        QTest::newRow("http_proxy for http") << "http://127.0.0.1:9000/x" << QStringList{"http_proxy=proxy.corp:3128"}
                                             << "http://proxy.corp:3128";
#ifndef Q_OS_WIN
        // Windows' environment names ignore case (and the rules are read on Linux only).
        QTest::newRow("lower case wins") << s3 << QStringList{"https_proxy=a.corp:1", "HTTPS_PROXY=b.corp:2"}
                                         << "http://a.corp:1";
        // A CGI server turns a request's "Proxy:" header into HTTP_PROXY; libcurl ignores it too.
        QTest::newRow("upper-case HTTP_PROXY ignored") << "http://127.0.0.1:9000/x"
                                                       << QStringList{"HTTP_PROXY=evil.example:80"} << "";
#endif
        // Used when no variable for the scheme is set; a scheme already in the value, here
        // socks5h, is kept as written.
        QTest::newRow("all_proxy as the last resort") << s3 << QStringList{"all_proxy=socks5h://127.0.0.1:1080"}
                                                      << "socks5h://127.0.0.1:1080";
        QTest::newRow("no_proxy domain") << s3
                                         << QStringList{"https_proxy=proxy.corp:3128", "no_proxy=amazonaws.com"} << "";
        // A leading dot changes nothing for a subdomain: both spellings cover the bucket's host.
        // This row also shows the upper-case name NO_PROXY being read.
        QTest::newRow("no_proxy leading dot") << s3
                                              << QStringList{"https_proxy=proxy.corp:3128", "NO_PROXY=.amazonaws.com"}
                                              << "";
        // A suffix counts only at a label boundary: notamazonaws.com ends in amazonaws.com, but no
        // dot precedes it, so the proxy stays in use.
        QTest::newRow("no_proxy is not a substring match")
            << "https://notamazonaws.com/" << QStringList{"https_proxy=proxy.corp:3128", "no_proxy=amazonaws.com"}
            << "http://proxy.corp:3128";
        // Blanks around an entry have to be trimmed, and the match may come from an entry that is
        // not the first.
        QTest::newRow("no_proxy list with blanks")
            << s3 << QStringList{"https_proxy=proxy.corp:3128", "no_proxy=localhost, example.org ,s3.eu-central-1.amazonaws.com"}
            << "";
        QTest::newRow("no_proxy names elsewhere") << s3
                                                  << QStringList{"https_proxy=proxy.corp:3128", "no_proxy=localhost,example.org"}
                                                  << "http://proxy.corp:3128";
        QTest::newRow("no_proxy star") << s3 << QStringList{"https_proxy=proxy.corp:3128", "no_proxy=*"} << "";
        QTest::newRow("no_proxy address") << "http://127.0.0.1:4568/b"
                                          << QStringList{"http_proxy=proxy.corp:3128", "no_proxy=127.0.0.1"} << "";
        QTest::newRow("no_proxy address block") << "http://10.20.30.40/b"
                                                << QStringList{"http_proxy=proxy.corp:3128", "no_proxy=10.0.0.0/8"} << "";
        QTest::newRow("no_proxy block elsewhere") << "http://11.20.30.40/b"
                                                  << QStringList{"http_proxy=proxy.corp:3128", "no_proxy=10.0.0.0/8"}
                                                  << "http://proxy.corp:3128";
        // QUrl::host() gives ::1 without brackets, so the brackets in the entry must not prevent
        // the match.
        QTest::newRow("no_proxy IPv6") << "http://[::1]:4568/b"
                                       << QStringList{"http_proxy=proxy.corp:3128", "no_proxy=[::1]"} << "";
    }

    void environment()
    {
        QFETCH(QString, url);
        QFETCH(QStringList, variables);
        QFETCH(QString, expected);
        // Starts empty rather than from the system environment, so only the row's variables count.
        QProcessEnvironment environment;
        for (const QString &variable : variables) {
            const qsizetype equals = variable.indexOf(QLatin1Char('='));
            environment.insert(variable.left(equals), variable.mid(equals + 1));
        }
        QCOMPARE(QString::fromUtf8(SystemProxy::fromEnvironment(QUrl(url), environment)), expected);
    }

    void windowsSettings_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("proxyList");
        QTest::addColumn<QString>("bypassList");
        QTest::addColumn<QString>("expected");

        const QString s3 = QStringLiteral("https://bucket.s3.amazonaws.com/key");
        QTest::newRow("no proxy set") << s3 << "" << "" << "";
        QTest::newRow("one proxy for all") << s3 << "proxy.corp:8080" << "" << "http://proxy.corp:8080";
        // With "scheme=proxy" entries separated by semicolons, the entry named after the requested
        // address's scheme is taken; the same list gives web.corp for http in the next row.
        QTest::newRow("per scheme: https") << s3 << "http=web.corp:80;https=tls.corp:443" << ""
                                           << "http://tls.corp:443";
        QTest::newRow("per scheme: http") << "http://127.0.0.1:4568/" << "http=web.corp:80;https=tls.corp:443" << ""
                                          << "http://web.corp:80";
        // A list without an entry for https means direct; the http and ftp entries are not
        // borrowed.
        QTest::newRow("per scheme without this one") << s3 << "http=web.corp:80;ftp=ftp.corp:21" << "" << "";
        // A socks entry serves an https address when it is the only one, and comes back with the
        // scheme socks4a.
        QTest::newRow("socks only") << s3 << "socks=socks.corp:1080" << "" << "socks4a://socks.corp:1080";
        // The part before '=' names the requested scheme, the part after it the proxy's own; that
        // one is kept, not prefixed a second time.
        QTest::newRow("written with a scheme") << s3 << "https=http://tls.corp:3128" << "" << "http://tls.corp:3128";
        QTest::newRow("bypass wildcard") << s3 << "proxy.corp:8080" << "<local>;*.amazonaws.com" << "";
        QTest::newRow("bypass wildcard elsewhere") << s3 << "proxy.corp:8080" << "*.example.org" << "http://proxy.corp:8080";
        // <local> covers host names without a dot; the next row shows that it leaves the dotted
        // bucket host on the proxy.
        QTest::newRow("bypass <local> for a dotless name") << "http://fileserver/x" << "proxy.corp:8080" << "<local>" << "";
        QTest::newRow("<local> leaves dotted names") << s3 << "proxy.corp:8080" << "<local>" << "http://proxy.corp:8080";
        QTest::newRow("bypass address pattern") << "http://10.1.2.3:9000/" << "proxy.corp:8080" << "10.*" << "";
        QTest::newRow("bypass with a port") << "http://127.0.0.1:4568/" << "proxy.corp:8080" << "127.0.0.1:4568" << "";
        // The host fits the pattern, but the entry is limited to http and the address is https, so
        // the proxy is still used.
        QTest::newRow("bypass for another scheme") << s3 << "proxy.corp:8080" << "http://*.amazonaws.com"
                                                   << "http://proxy.corp:8080";
        // Blanks separate entries just as semicolons do, and the doubled blank must not get in the
        // way of the second entry, which names the host in full.
        QTest::newRow("bypass separated by blanks") << s3 << "proxy.corp:8080" << "foo.corp  bucket.s3.amazonaws.com" << "";
    }

    void windowsSettings()
    {
        QFETCH(QString, url);
        QFETCH(QString, proxyList);
        QFETCH(QString, bypassList);
        QFETCH(QString, expected);
        QCOMPARE(QString::fromUtf8(SystemProxy::fromWindowsSettings(QUrl(url), proxyList, bypassList)), expected);
    }
};

QTEST_GUILESS_MAIN(tst_SystemProxy)
#include "tst_systemproxy.moc"
