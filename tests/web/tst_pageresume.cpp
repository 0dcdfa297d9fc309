// The page's subprotocol with python3-websockets (pageclients.py) against
// the built binary, each case on one thread and on four: positions, a plain
// client's stream unchanged, and resuming from the head, from a position
// behind, past the history, from the future, from another epoch, two pages
// at once, a page kicked during its replay, another hub of a room over a
// nats-server, the stream purged under a hub. And the page itself in
// Chromium (pagebrowser.py): a kick, a restart, its hub of a cluster killed
// and back.

#include <QProcess>
#include <QTest>

namespace {

constexpr int kCaseMs = 120000;

// Runs a script of this directory; true when it ends well, its last line "ok".
bool ranWell(const QStringList &arguments, QByteArray &said)
{
    QProcess script;
    script.start(QStringLiteral("/usr/bin/python3"), arguments);
    if (!script.waitForFinished(kCaseMs)) {
        script.kill();
        script.waitForFinished();
    }
    const QByteArray out = script.readAllStandardOutput();
    said = out + script.readAllStandardError();
    return script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0
        && (out == "ok\n" || out.endsWith("\nok\n"));
}

} // namespace

class TestPageResume : public QObject {
    Q_OBJECT
private slots:
    void protocol_data();
    void protocol();
    void pageInChromium_data();
    void pageInChromium();
};

void TestPageResume::protocol_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("threads");
    for (const char *name :
         {"plain_clients_unchanged", "positions_and_history", "resume_exactly", "resume_at_the_head",
          "resume_from_the_future", "resume_from_another_epoch", "resume_past_the_history",
          "two_pages_of_one_browser", "kicked_during_the_replay", "through_another_hub_of_the_room",
          "stream_purged_under_a_hub"}) {
        for (const char *threads : {"1", "4"})
            QTest::addRow("%s, %s thread(s)", name, threads)
                << QString::fromLatin1(name) << QString::fromLatin1(threads);
    }
}

void TestPageResume::protocol()
{
    QFETCH(QString, name);
    QFETCH(QString, threads);
    QByteArray said;
    QVERIFY2(ranWell({QStringLiteral(TRELVANA_WEB_TESTS "/pageclients.py"), name, threads}, said), said.constData());
}

void TestPageResume::pageInChromium_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("kicked") << QStringLiteral("kicked");
    QTest::newRow("hub restarted") << QStringLiteral("restarted");
    QTest::newRow("hub of a cluster killed and back") << QStringLiteral("cluster");
}

void TestPageResume::pageInChromium()
{
    QFETCH(QString, name);
    QStringList arguments{QStringLiteral(TRELVANA_WEB_TESTS "/pagebrowser.py"), name};
    // TRELVANA_SCREENSHOT: where the page's picture goes (the missed line).
    if (const QString shot = qEnvironmentVariable("TRELVANA_SCREENSHOT"); !shot.isEmpty())
        arguments << shot;
    QByteArray said;
    QVERIFY2(ranWell(arguments, said), said.constData());
    qInfo().noquote() << said.trimmed();
}

QTEST_GUILESS_MAIN(TestPageResume)
#include "tst_pageresume.moc"
