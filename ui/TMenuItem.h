#pragma once

#include <QKeySequence>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QMenu;

// A menu entry with the properties a stored layout gives it. Enabled and
// Visible are independent, as the shortcut rule needs them (a hidden item's
// shortcut still runs); Qt disables an action it hides, so the action is told
// only what it has to paint.
class TMenuItem final : public QObject {
    Q_OBJECT
public:
    explicit TMenuItem(const QString &caption, QObject *owner = nullptr);
    ~TMenuItem() override;

    QAction *action() const { return action_; }
    QString Caption() const;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    bool Visible() const { return visible_; }
    void SetVisible(bool visible);

    // Painted beside the caption. The action's own shortcut never fires: the
    // window's MenuShortcuts takes the key first.
    QKeySequence ShortCut() const;
    void SetShortCut(const QKeySequence &shortCut);

    // The entries this one holds, in menu order; the first makes it a submenu.
    const std::vector<TMenuItem *> &Items() const { return items_; }
    void Add(TMenuItem *item);

    std::function<void(QObject *Sender)> OnClick;
    void Click();

private:
    QAction *action_;
    std::unique_ptr<QMenu> menu_;
    std::vector<TMenuItem *> items_;
    bool enabled_ = true;
    bool visible_ = true;
};
