// The main window's stored layout, its menu, and the menu's shortcut rule.

#include "LoopbackSettings.h"
#include "MenuShortcuts.h"
#include "ModalProbe.h"
#include "TMenuItem.h"
#include "Unit1.h"

#include <QAction>
#include <QFontInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTest>

#include <functional>

using Setup = std::function<void(TForm1 &form)>;
// Lets the test table store a std::function in a column and QFETCH read it back. The macro has to
// stand outside any namespace.
Q_DECLARE_METATYPE(Setup)

namespace {

// Counts the presses of one key that reach a widget (a click with modifiers
// also presses the modifier keys).
class KeySpy : public QObject {
public:
    // An event filter sees an event before the watched widget does. Qt drops the filter when the
    // spy is destroyed, so the spy may go before the widget.
    KeySpy(QObject *watched, Qt::Key key) : key_(key) { watched->installEventFilter(this); }
    int presses = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        presses += event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == key_;
        // False passes the event on, so watching does not change what the widget does.
        return false;
    }

private:
    Qt::Key key_;
};

// Keeps the order of the items, so comparing the list checks their order in the menu as well.
QStringList captions(const std::vector<TMenuItem *> &items)
{
    QStringList list;
    for (const TMenuItem *item : items)
        list << item->Caption();
    return list;
}

} // namespace

// Every test and data row gets a new window from init(), so a setup that stops the server or
// disables an item affects that row alone. shortcuts_data() lists a state, a key and the expected
// outcome; shortcuts() applies them in that order.
class TestForm1 : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void storedLayout();
    void logViewFillsTheWindowAsItResizes();
    void fonts();
    void menu();
    void shortcuts_data();
    void shortcuts();

private:
    std::unique_ptr<TForm1> form_;
};

void TestForm1::init()
{
    form_ = std::make_unique<TForm1>(loopbackSettings());
    form_->show();
    QVERIFY(QTest::qWaitForWindowActive(form_.get()));
}

void TestForm1::cleanup()
{
    form_.reset();
}

void TestForm1::storedLayout()
{
    QCOMPARE(form_->windowTitle(), QStringLiteral("trelvana"));
    // Retried because the platform may place and frame a window some time after show(). The size
    // is the outer one, frame included.
    QTRY_COMPARE(form_->frameGeometry(), QRect(192, 107, 392, 269));
    QVERIFY(form_->frameGeometry() != form_->geometry()); // the platform frames it

    QPlainTextEdit *memo = form_->Memo1;
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(!memo->isReadOnly());
    QVERIFY(memo->document()->isEmpty());
    QCOMPARE(QApplication::focusWidget(), memo);

    // isVisible() is also false for a child of a hidden window; since init() has shown the form,
    // this speaks for the panel itself.
    QVERIFY(!form_->Panel1->isVisible());
    QVERIFY(!form_->Panel1->isEnabled());
    QCOMPARE(form_->Panel1->height(), 41);
    QCOMPARE(form_->Panel1->frameShape(), QFrame::Box);
    QCOMPARE(form_->Label1->parentWidget(), form_->Panel1);
    QCOMPARE(form_->Label1->text(), QStringLiteral("Moje IP:"));
    QCOMPARE(form_->Label1->geometry(), QRect(8, 8, 60, 20));
    QCOMPARE(form_->Edit1->parentWidget(), form_->Panel1);
    QCOMPARE(form_->Edit1->geometry(), QRect(72, 8, 289, 21));
    QVERIFY(form_->Edit1->text().isEmpty());
}

// Panel1 is hidden, so Memo1 takes the whole client area below the menu bar.
void TestForm1::logViewFillsTheWindowAsItResizes()
{
    // The first size is the current one, so the layout is checked once before any resize.
    for (const QSize size : {form_->size(), QSize(300, 150), QSize(640, 400)}) {
        form_->resize(size);
        QTRY_COMPARE(form_->size(), size);
        // Maps the view's corner into the form's coordinates, so the comparison holds whatever
        // widget is the view's direct parent.
        const QRect memo(form_->Memo1->mapTo(form_.get(), QPoint(0, 0)), form_->Memo1->size());
        // QRect::bottom() is the last row inside the rectangle, hence the + 1: a menu bar in rows
        // 0 to 21 puts the view's top at 22.
        QCOMPARE(memo.top(), form_->MainMenu1->geometry().bottom() + 1);
        QCOMPARE(memo.left(), 0);
        QCOMPARE(memo.right(), form_->rect().right());
        QCOMPARE(memo.bottom(), form_->rect().bottom());
    }
}

// The stored "MS Sans Serif" at its pixel heights; where the machine lacks
// it, whatever sans-serif stands in keeps the height.
void TestForm1::fonts()
{
    // The casts give both pointers one type, which the braced list needs for the loop.
    for (QWidget *widget : {static_cast<QWidget *>(form_->Memo1), static_cast<QWidget *>(form_->Edit1)}) {
        // family() returns the name that was asked for, installed or not; QFontInfo below
        // describes the font really used. That is why the name is checked on the one and the
        // height on the other.
        QCOMPARE(widget->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(widget->font().styleHint(), QFont::SansSerif);
        QCOMPARE(QFontInfo(widget->font()).pixelSize(), 11);
    }
    QCOMPARE(form_->Label1->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(QFontInfo(form_->Label1->font()).pixelSize(), 16);
    // The default font for this widget's class: the menu bar has to keep the platform's font and
    // not take over the form's.
    const QFont menuFont = QApplication::font(form_->MainMenu1);
    QCOMPARE(form_->MainMenu1->font().family(), menuFont.family());
    QCOMPARE(form_->MainMenu1->font().pointSizeF(), menuFont.pointSizeF());
}

void TestForm1::menu()
{
    QCOMPARE(form_->MainMenu1->actions(), QList<QAction *>{form_->Menu1->action()});
    QCOMPARE(form_->Menu1->Caption(), QStringLiteral("Menu"));
    QCOMPARE(captions(form_->Menu1->Items()), (QStringList{"podaj IP", "sluchaj", "info"}));

    // Enabled and visible are separate states here: podaj IP has neither, while sluchaj is enabled
    // but hidden and can still be run by its shortcut.
    QVERIFY(!form_->podajIP1->Enabled());
    QVERIFY(!form_->podajIP1->Visible());
    QVERIFY(form_->sluchaj1->Enabled());
    QVERIFY(!form_->sluchaj1->Visible());
    QVERIFY(form_->info1->Enabled());
    QVERIFY(form_->info1->Visible());
    QCOMPARE(form_->podajIP1->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_I));
    QCOMPARE(form_->sluchaj1->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_S));
    // The same key as podaj IP on purpose of this check: both items hold Ctrl+I, and the shortcut
    // table below shows which one gets it.
    QCOMPARE(form_->info1->ShortCut(), QKeySequence(Qt::CTRL | Qt::Key_I));

    // What the opened menu offers: "info", with its shortcut beside it.
    QMenu *popup = form_->Menu1->action()->menu();
    // Ends the test here if the entry has no submenu, before the pointer is used.
    QVERIFY(popup);
    QList<QAction *> shown;
    for (QAction *action : popup->actions())
        if (action->isVisible())
            shown << action;
    QCOMPARE(shown, QList<QAction *>{form_->info1->action()});
    QCOMPARE(form_->info1->action()->shortcut().toString(QKeySequence::NativeText), QStringLiteral("Ctrl+I"));
    // popup() returns at once, unlike exec(), so the checks below can run while the menu is open.
    popup->popup(form_->mapToGlobal(QPoint(0, 0)));
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    QVERIFY(popup->actionGeometry(form_->info1->action()).isValid());
    QVERIFY(popup->actionGeometry(form_->sluchaj1->action()).isEmpty());
    popup->close();
}

void TestForm1::shortcuts_data()
{
    QTest::addColumn<Setup>("setup");
    QTest::addColumn<QKeyCombination>("key");
    QTest::addColumn<bool>("reachesView");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("address"); // Edit1 after the key

    // Does nothing, but is a real function: calling an empty std::function would throw.
    const Setup none = [](TForm1 &) {};
    const Setup stopListening = [](TForm1 &form) { form.ServerSocket1->SetActive(false); };
    // Both items hold Ctrl+I, and podaj IP stands first. Although disabled it takes the key: the
    // view does not get it, the address stays empty and info does not open.
    QTest::newRow("Ctrl+I matches the disabled podaj IP first")
        << none << QKeyCombination(Qt::ControlModifier, Qt::Key_I) << false << true << QString();
    // The server is stopped first, so ending up listening proves that the hidden item ran.
    QTest::newRow("Ctrl+S runs the hidden sluchaj") << stopListening
                                                    << QKeyCombination(Qt::ControlModifier, Qt::Key_S) << false
                                                    << true << QString();
    QTest::newRow("Ctrl+S while listening changes nothing")
        << none << QKeyCombination(Qt::ControlModifier, Qt::Key_S) << false << true << QString();
    QTest::newRow("a plain letter reaches the view")
        << none << QKeyCombination(Qt::Key_I) << true << true << QString();
    QTest::newRow("Ctrl+Shift+I is no menu shortcut")
        << none << QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_I) << true << true << QString();
    // Enabling is enough, without making the item visible: the address in Edit1 shows that its
    // command ran.
    QTest::newRow("a hidden item runs once enabled")
        << Setup([](TForm1 &form) { form.podajIP1->SetEnabled(true); })
        << QKeyCombination(Qt::ControlModifier, Qt::Key_I) << false << true << QStringLiteral("127.0.0.1");
    // The key is still kept from the view, but sluchaj does not run, so the server stays stopped.
    QTest::newRow("a disabled entry above stops its items") << Setup([](TForm1 &form) {
        form.ServerSocket1->SetActive(false);
        form.Menu1->SetEnabled(false);
    }) << QKeyCombination(Qt::ControlModifier, Qt::Key_S) << false << false << QString();
}

// Whatever the key, "info" never opens: it runs only from the menu.
void TestForm1::shortcuts()
{
    QFETCH(Setup, setup);
    QFETCH(QKeyCombination, key);
    QFETCH(bool, reachesView);
    QFETCH(bool, listening);
    QFETCH(QString, address);

    setup(*form_);
    // Read after the setup and before the key, to compare with the port afterwards.
    const quint16 port = form_->ServerSocket1->Socket().LocalPort();
    KeySpy spy(form_->Memo1, key.key());
    // Without a callback the probe serves only to count the boxes that open.
    const ModalProbe dialogs;
    QTest::keyClick(form_->Memo1, key.key(), key.keyboardModifiers());

    QCOMPARE(spy.presses, reachesView ? 1 : 0);
    QCOMPARE(dialogs.opened(), 0);
    QCOMPARE(form_->ServerSocket1->Active(), listening);
    // Where the server was listening already, a different port would mean that the key had
    // restarted it. A port of 0 beforehand leaves nothing to compare.
    if (listening && port != 0)
        QCOMPARE(form_->ServerSocket1->Socket().LocalPort(), port);
    QCOMPARE(form_->Edit1->text(), address);
    // FindItem() finds a disabled item too, so it has to return an item exactly when the key was
    // kept from the view.
    QCOMPARE(form_->shortcuts().FindItem(key) != nullptr, !reachesView);
}

QTEST_MAIN(TestForm1)
#include "tst_form1.moc"
