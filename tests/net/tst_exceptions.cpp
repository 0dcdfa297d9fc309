// The place an error reports is where the hub raised it, not a place inside
// the exception's own code: every way of building one, called at different
// places, reports different places, and the same place alike every time.

#include "EListError.h"
#include "ESocketError.h"

#include <QTest>

#include <cerrno>
#include <set>

class TestExceptions : public QObject {
    Q_OBJECT
private slots:
    void eachPlaceReportsItself();
    void onePlaceReportsOneAddress();
};

void TestExceptions::eachPlaceReportsItself()
{
    const std::uintptr_t places[] = {
        ESocketError::fromErrno(EPIPE, "send").address(),
        ESocketError::fromErrno(EPIPE, "send").address(),
        ESocketError("Can't create new socket").address(),
        ESocketError("Can't create new socket").address(),
        EListError::indexOutOfBounds(3).address(),
        EListError::indexOutOfBounds(3).address(),
    };
    QCOMPARE(std::set(std::begin(places), std::end(places)).size(), std::size(places));
}

void TestExceptions::onePlaceReportsOneAddress()
{
    std::set<std::uintptr_t> fromErrno, withMessage, listIndex;
    for (int error : {EPIPE, ECONNRESET}) {
        fromErrno.insert(ESocketError::fromErrno(error, "send").address());
        withMessage.insert(ESocketError(std::to_string(error)).address());
        listIndex.insert(EListError::indexOutOfBounds(error).address());
    }
    QCOMPARE(fromErrno.size(), 1u);
    QCOMPARE(withMessage.size(), 1u);
    QCOMPARE(listIndex.size(), 1u);
}

QTEST_GUILESS_MAIN(TestExceptions)
#include "tst_exceptions.moc"
