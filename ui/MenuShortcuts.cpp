#include "MenuShortcuts.h"

#include "TMenuItem.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

namespace {

struct Match {
    TMenuItem *item = nullptr;
    bool enabled = false; // the item and every entry above it
};

Match find(const std::vector<TMenuItem *> &items, QKeyCombination key, bool enabledAbove)
{
    for (TMenuItem *item : items) {
        const bool enabled = enabledAbove && item->Enabled();
        const QKeySequence shortCut = item->ShortCut();
        if (shortCut.count() == 1 && shortCut[0] == key)
            return {item, enabled};
        if (const Match inside = find(item->Items(), key, enabled); inside.item)
            return inside;
    }
    return {};
}

// Shortcuts are made of Shift, Ctrl and Alt and a key; other modifiers
// (the keypad's, Meta) do not tell two presses apart.
QKeyCombination combinationOf(const QKeyEvent &event)
{
    constexpr Qt::KeyboardModifiers kShortCutModifiers = Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier;
    return QKeyCombination(event.modifiers() & kShortCutModifiers, Qt::Key(event.key()));
}

} // namespace

MenuShortcuts::MenuShortcuts(QWidget *window, std::vector<TMenuItem *> menu, QObject *parent)
    : QObject(parent), window_(window), menu_(std::move(menu))
{
    QCoreApplication::instance()->installEventFilter(this);
}

TMenuItem *MenuShortcuts::FindItem(QKeyCombination key) const
{
    return find(menu_, key, true).item;
}

bool MenuShortcuts::IsShortCut(QKeyCombination key) const
{
    const Match match = find(menu_, key, true);
    if (match.item && match.enabled)
        match.item->Click();
    return match.item != nullptr;
}

// Qt first offers a key as ShortcutOverride: taking that keeps its shortcut
// map out of it, and the key press that follows is ours too.
bool MenuShortcuts::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return false;
    const auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget || widget->window() != window_)
        return false;
    const QKeyCombination key = combinationOf(*static_cast<QKeyEvent *>(event));
    if (event->type() == QEvent::ShortcutOverride) {
        if (!FindItem(key))
            return false;
    } else if (!IsShortCut(key)) {
        return false;
    }
    event->accept();
    return true;
}
