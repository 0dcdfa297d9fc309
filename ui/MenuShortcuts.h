#pragma once

#include <QKeyCombination>
#include <QObject>

#include <vector>

class QWidget;
class TMenuItem;

// A key combination pressed anywhere in the window goes to its menu before
// the focused control sees it. The first item with that shortcut decides,
// going depth first in menu order, each entry before the items it holds,
// hidden ones included. The item runs only when it and every entry above it
// are enabled; either way the key goes no further. (Qt's own shortcuts skip
// hidden and disabled items and call two equal ones ambiguous.)
class MenuShortcuts final : public QObject {
    Q_OBJECT
public:
    MenuShortcuts(QWidget *window, std::vector<TMenuItem *> menu, QObject *parent = nullptr);

    // The first item whose shortcut is key; null when there is none.
    TMenuItem *FindItem(QKeyCombination key) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Whether the menu takes key; runs the item found when it may.
    bool IsShortCut(QKeyCombination key) const;

    QWidget *window_;
    std::vector<TMenuItem *> menu_;
};
