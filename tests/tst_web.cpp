// calitune-web, the built program, over a history filled here: what each
// request gets (status, headers, formats), history texts kept as text, the
// token off loopback, a clean stop, and the factory's server through a
// read-only login. `tst_web --fill FILE` writes the same history for the
// browser test.

#include "history/HistoryStore.h"
#include "history/ServerHistory.h"
#include "protocol/CalibrationBlock.h"
#include "tests/PgServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

using namespace History;

namespace {

const QString Markup = QStringLiteral("<b id=x>SN</b>");

// The twelve values a radio calibrated around `first` may hold: high power
// rising by 3 a point from first + 30, low power by 2 from first.
int value(int first, int index)
{
    return index % 2 ? first + index / 2 * 2 : first + 30 + index / 2 * 3;
}

QByteArray block(int first, quint8 radio)
{
    QByteArray b;
    for (int i = 0; i < PowerValueCount; ++i)
        b += char(value(first, i));
    return b + QByteArray("\x0a\x0b\x0c", 3) + char(radio);
}

Record record(int minutesAgo, const QString &station, const std::optional<QString> &radio, Action action,
              const QByteArray &before)
{
    Record r;
    r.time = QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo);
    std::tie(r.station, r.port, r.device, r.radio) = std::tuple(station, "COM1", "/dev/ttyUSB0", radio);
    std::tie(r.action, r.outcome, r.before) = std::tuple(action, Outcome::Done, before);
    return r;
}

// SN0003 read at one station, written at another, then read unlabelled;
// a radio whose label and station are markup; SN0007, only read.
QList<Record> sample()
{
    Record write = record(30, "bench-2", "SN0003", Action::Write, block(40, 3));
    std::tie(write.sent, write.after, write.verified, write.source) = std::tuple(block(50, 3), block(50, 3), true, Source::Window);
    Record markup = record(20, "<i>line</i>", Markup, Action::Read, block(60, 9));
    markup.device = "/dev/ttyUSB0\"><script>alert(1)</script>";
    return {record(40, "bench-1", "SN0003", Action::Read, block(40, 3)), write,
            record(10, "bench-1", std::nullopt, Action::Read, block(50, 3)), markup,
            record(5, "bench-3", "SN0007", Action::Read, block(70, 7))};
}

bool fill(const QString &file)
{
    Store store(file);
    if (!store.prepare())
        return false;
    for (Record r : sample())
        if (!store.add(r))
            return false;
    return true;
}

struct Reply {
    int status = 0;
    QByteArray body;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    QHash<QByteArray, QByteArray> headers;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

Reply fetch(const QString &url, const QByteArray &verb = "GET", const QList<std::pair<QByteArray, QByteArray>> &headers = {},
            const QByteArray &body = {})
{
    QNetworkAccessManager net;   // its own, so that no cookie is kept between requests
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply *reply = net.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    Reply r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->readAll(), {}};
    for (const auto &[name, value] : reply->rawHeaderPairs())
        r.headers.insert(name.toLower(), value);
    delete reply;
    return r;
}

// The built program, stopped with SIGTERM at the end of the test.
class WebProcess {
public:
    WebProcess(const QStringList &arguments, const QStringList &environment)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &pair : environment)
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        m_process.setProcessEnvironment(env);
        m_process.start(QCoreApplication::applicationDirPath() + "/calitune-web", arguments);
    }
    ~WebProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    // The address it prints once it listens; empty when it ended instead.
    QString address()
    {
        while (!m_process.canReadLine() && m_process.waitForReadyRead(30000)) {}
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    // How it ended, and what it said, after SIGTERM if `stop`.
    std::pair<int, QString> ended(bool stop = true)
    {
        if (stop && m_process.state() != QProcess::NotRunning)
            m_process.terminate();
        m_process.waitForFinished(30000);
        const int status = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return {status, QString::fromUtf8(m_process.readAllStandardError())};
    }

private:
    QProcess m_process;
};

QJsonArray values(int first)
{
    QJsonArray out;
    for (int i = 0; i < PowerValueCount; ++i)
        out.append(value(first, i));
    return out;
}

} // namespace

class TestWeb : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_history, m_base;
    std::unique_ptr<WebProcess> m_web;

private slots:
    void initTestCase()
    {
        m_history = m_dir.filePath("history.db");
        QVERIFY(fill(m_history));
        m_web = std::make_unique<WebProcess>(QStringList{"--listen", "127.0.0.1:0"},
                                             QStringList{"CALITUNE_HISTORY=" + m_history, "CALITUNE_RADIO_PREFIX=SN"});
        m_base = m_web->address();
        QVERIFY2(QRegularExpression("^http://127\\.0\\.0\\.1:[1-9][0-9]*/$").match(m_base).hasMatch(), qPrintable(m_base));
        m_base.chop(1);
    }

    void cleanupTestCase()
    {
        if (m_web)
            QCOMPARE(m_web->ended().first, 0);   // SIGTERM stops it cleanly
    }

    void statusesAndHeaders_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("type");
        QTest::newRow("home") << "/" << QByteArray("GET") << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("head") << "/radio?id=SN0003" << QByteArray("HEAD") << 200 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("json") << "/?format=json" << QByteArray("GET") << 200 << QByteArray("application/json");
        QTest::newRow("csv") << "/radio?id=0003&format=csv" << QByteArray("GET") << 200 << QByteArray("text/csv; charset=utf-8");
        QTest::newRow("post") << "/" << QByteArray("POST") << 405 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("delete") << "/radio?id=SN0003" << QByteArray("DELETE") << 405 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("no id") << "/radio" << QByteArray("GET") << 400 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("bad write") << "/radio?id=SN0003&write=x1" << QByteArray("GET") << 400 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("bad format") << "/?format=xml" << QByteArray("GET") << 400 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("long search") << "/?q=" + QString(300, 'a') << QByteArray("GET") << 400 << QByteArray("text/html; charset=utf-8");
        QTest::newRow("unknown radio") << "/radio?id=SN9999&format=json" << QByteArray("GET") << 404 << QByteArray("application/json");
        QTest::newRow("unknown path") << "/etc/passwd" << QByteArray("GET") << 404 << QByteArray("text/html; charset=utf-8");
    }
    void statusesAndHeaders()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, verb);
        QFETCH(int, status);
        QFETCH(QByteArray, type);
        const Reply r = fetch(m_base + path, verb);
        QCOMPARE(r.status, status);
        QCOMPARE(r.header("Content-Type"), type);
        QCOMPARE(r.header("Content-Security-Policy"), "default-src 'self'");
        QCOMPARE(r.header("X-Content-Type-Options"), "nosniff");
        if (status == 405)
            QCOMPARE(r.header("Allow"), "GET, HEAD");
        QVERIFY(verb != "HEAD" || r.body.isEmpty());
        QVERIFY2(!r.body.contains("what()") && !r.body.contains("EXCEPTION"), r.body.constData());
    }

    // The story across stations, oldest first, and the plot of the write, in JSON and CSV alike.
    void radioStoryAndPlot()
    {
        const QJsonObject page = fetch(m_base + "/radio?id=0003&format=json").json();
        const QJsonArray records = page["records"].toArray();
        QCOMPARE(records.size(), 3);   // the unlabelled read comes by the fingerprint
        QCOMPARE(records[0]["station"], "bench-1");
        QCOMPARE(records[1]["who"], "window");
        QCOMPARE(records[2]["radio"], QJsonValue());
        QCOMPARE(records[1]["before"].toArray(), values(40));
        QCOMPARE(records[1]["after"].toArray(), values(50));
        const QJsonObject plot = page["plot"].toObject();
        QCOMPARE(plot["write"], records[1]["id"]);
        QCOMPARE(plot["after"].toArray(), values(50));
        // The latest block of each of the three radios: around 50, 60 and 70.
        QCOMPARE(plot["median"].toArray(), values(60));
        const QStringList csv = QString::fromUtf8(fetch(m_base + "/radio?id=SN0003&format=csv").body).split("\r\n", Qt::SkipEmptyParts);
        QCOMPARE(csv.size(), 4);
        QVERIFY2(csv[2].contains(R"(,"write","done","window","70","40",)") && csv[2].endsWith(R"(,"60")"), qPrintable(csv[2]));
        const QByteArray html = fetch(m_base + "/radio?id=SN0003").body;
        QVERIFY(html.contains("<svg") && html.contains("<title id=plot-title>") && html.contains("<table class=plotdata>"));
        QVERIFY(html.contains("<td class=changed><del>70</del> <ins>80</ins></td>"));
        QCOMPARE(html.count("data-name=H400 data-value=80"), 1);
        QCOMPARE(fetch(m_base + "/radio?id=SN0003&write=" + QString::number(records[0]["id"].toInteger())).status, 400);
    }

    void searchByLabelFingerprintAndStation_data()
    {
        QTest::addColumn<QString>("q");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("recent") << "" << QStringList{"SN0007", "SN0003", Markup};
        QTest::newRow("label without prefix") << "0007" << QStringList{"SN0007"};
        QTest::newRow("fingerprint") << "0A0B0C03" << QStringList{"SN0003"};
        QTest::newRow("station") << "bench-1" << QStringList{"SN0003"};
        QTest::newRow("spaces in a form") << "bench-1+" << QStringList{"SN0003"};
        QTest::newRow("nothing") << "SN4242" << QStringList{};
    }
    void searchByLabelFingerprintAndStation()
    {
        QFETCH(QString, q);
        QFETCH(QStringList, found);
        QStringList listed;
        for (const QJsonValue &radio : fetch(m_base + "/?format=json&q=" + q).json()["radios"].toArray())
            listed << radio["radio"].toString();
        QCOMPARE(listed, found);
    }

    void historyTextStaysText()
    {
        for (const QString &path : {QString("/"), "/radio?id=" + QString::fromLatin1(QUrl::toPercentEncoding(Markup))}) {
            const QByteArray html = fetch(m_base + path).body;
            QVERIFY2(html.contains("&lt;b id=x&gt;SN&lt;/b&gt;"), qPrintable(path));
            QVERIFY(!html.contains("<b id=x>") && !html.contains("<i>line") && !html.contains("<script>"));
        }
        QVERIFY(fetch(m_base + "/?q=%3Cb%20id%3Dx%3ESN%3C%2Fb%3E").body.contains("value=\"&lt;b id=x&gt;SN&lt;/b&gt;\""));
    }

    void refusesToStart()
    {
        const QString missing = m_dir.filePath("none.db");
        WebProcess noHistory({"--listen", "127.0.0.1:0"}, {"CALITUNE_HISTORY=" + missing});
        const auto [status, said] = noHistory.ended(false);
        QCOMPARE(status, 1);
        QVERIFY2(said.contains("there is no history at " + missing), qPrintable(said));
        QVERIFY(!QFile::exists(missing));   // only ever read
        WebProcess open({"--listen", "0.0.0.0:0"}, {"CALITUNE_HISTORY=" + m_history});
        const auto [openStatus, openSaid] = open.ended(false);
        QCOMPARE(openStatus, 1);
        QVERIFY2(openSaid.contains("give --token-file FILE"), qPrintable(openSaid));
    }

    void tokenOffLoopback()
    {
        QFile token(m_dir.filePath("token"));
        QVERIFY(token.open(QIODevice::WriteOnly) && token.write("s3cret-token-for-the-test\n") > 0);
        token.close();
        WebProcess web({"--listen", "0.0.0.0:0", "--token-file", token.fileName()}, {"CALITUNE_HISTORY=" + m_history});
        const QString address = web.address();
        QVERIFY2(address.startsWith("http://0.0.0.0:"), qPrintable(address));
        const QString base = "http://127.0.0.1:" + address.section(':', 2).chopped(1);
        const Reply none = fetch(base + "/radio?id=SN0003");
        QCOMPARE(none.status, 401);
        QVERIFY(none.body.contains("<form class=login method=post action=\"/login\">") && !none.body.contains("SN0003</h1>"));
        QCOMPARE(fetch(base + "/", "GET", {{"Authorization", "Bearer s3cret-token-for-the-tesT"}}).status, 401);
        QCOMPARE(fetch(base + "/", "GET", {{"Authorization", "Bearer s3cret-token-for-the-test"}}).status, 200);
        QCOMPARE(fetch(base + "/login", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}}, "token=wrong").status, 401);
        const Reply login = fetch(base + "/login", "POST", {{"Content-Type", "application/x-www-form-urlencoded"}},
                                  "token=s3cret-token-for-the-test&next=%2F%2Fevil.example%2F");
        QCOMPARE(login.status, 303);
        QCOMPARE(login.header("Location"), "/");
        const QByteArray cookie = login.header("Set-Cookie");
        QVERIFY2(cookie.contains("; HttpOnly") && cookie.contains("; SameSite=Strict") && !cookie.contains("s3cret"), cookie.constData());
        QCOMPARE(fetch(base + "/radio?id=SN0003", "GET", {{"Cookie", cookie.split(';').first()}}).status, 200);
        QCOMPARE(fetch(base + "/", "GET", {{"Cookie", "calitune_token=00"}}).status, 401);
        QCOMPARE(web.ended().first, 0);
    }

    // The factory's server through a login that may only read, as the README sets it up.
    void serverThroughReadOnlyLogin()
    {
        if (!QSqlDatabase::isDriverAvailable("QPSQL") || PgServer::binDir().isEmpty())
            QSKIP("needs PostgreSQL and Qt's QPSQL driver (scripts/setup test)");
        PgServer pg;
        QString error;
        QVERIFY2(pg.start(&error), qPrintable(error));
        {
            Result<ServerHistory, ServerError> server = ServerHistory::connect(pg.connectionString());
            const Result<qint64, ServerError> sent = server ? server->upload(Store(m_history).list().value()) : server.failure();
            QVERIFY2(sent, qPrintable(sent ? QString() : sent.text()));
        }
        QVERIFY(pg.sql("CREATE ROLE calitune_web LOGIN PASSWORD 'pw-web'; GRANT USAGE ON SCHEMA calitune TO calitune_web;"
                       " GRANT SELECT ON calitune.records TO calitune_web"));
        WebProcess web({"--server", "--listen", "127.0.0.1:0"},
                       {"CALITUNE_HISTORY=off", "CALITUNE_HISTORY_SERVER=" + pg.connectionString("calitune_web") + " password=pw-web"});
        const QString base = web.address().chopped(1);
        if (base.isEmpty())
            QFAIL(qPrintable(web.ended().second));
        const QJsonArray records = fetch(base + "/radio?id=SN0003&format=json").json()["records"].toArray();
        QCOMPARE(records.size(), 3);
        QCOMPARE(records[1]["after"].toArray(), values(50));
        QCOMPARE(records[1]["time"], fetch(m_base + "/radio?id=SN0003&format=json").json()["records"][1]["time"]);
        QCOMPARE(fetch(base + "/?format=json&q=bench-3").json()["radios"][0]["radio"], "SN0007");
        QCOMPARE(web.ended().first, 0);
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--fill") == 0) {
        QCoreApplication app(argc, argv);
        return fill(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestWeb test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_web.moc"
