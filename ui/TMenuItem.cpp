/*
 * Keeps a menu entry in step with the QAction that paints it, and passes the action's trigger
 * through Click() to OnClick.
 */
#include "TMenuItem.h"

#include <QAction>
#include <QMenu>

TMenuItem::TMenuItem(const QString &caption, QObject *owner) : QObject(owner), action_(new QAction(caption, this))
{
    action_->setShortcutContext(Qt::WidgetShortcut);
    connect(action_, &QAction::triggered, this, &TMenuItem::Click);
}

TMenuItem::~TMenuItem() = default;

QString TMenuItem::Caption() const
{
    return action_->text();
}

void TMenuItem::SetEnabled(bool enabled)
{
    enabled_ = enabled;
    action_->setEnabled(enabled);
}

void TMenuItem::SetVisible(bool visible)
{
    visible_ = visible;
    action_->setVisible(visible);
}

QKeySequence TMenuItem::ShortCut() const
{
    return action_->shortcut();
}

void TMenuItem::SetShortCut(const QKeySequence &shortCut)
{
    action_->setShortcut(shortCut);
}

void TMenuItem::Add(TMenuItem *item)
{
    // The submenu exists from the first entry on. setMenu() takes no ownership, so menu_ holds it.
    if (!menu_) {
        menu_ = std::make_unique<QMenu>(action_->text());
        action_->setMenu(menu_.get());
    }
    menu_->addAction(item->action());
    // Not owned: the item has to outlive its place in this list.
    items_.push_back(item);
}

void TMenuItem::Click()
{
    if (OnClick)
        OnClick(this);
}
