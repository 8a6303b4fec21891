// The recent-files list of the "File" menu: up to Capacity names, the most
// recent first, shown after a separator as "&1\t<name>" ... "&A\t<name>".
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>

class QAction;
class QMenu;
class TIniFile;

class TMRUManager : public QObject {
    Q_OBJECT
public:
    static constexpr int Capacity = 10;

    explicit TMRUManager(QMenu* fileMenu, QObject* parent = nullptr);
    ~TMRUManager() override;

    const QStringList& Strings() const { return items_; }
    // Puts name at the top; a name already listed moves there (exact match:
    // Linux names are case-sensitive), the oldest beyond Capacity falls out.
    void Add(const QString& name);
    void Remove(const QString& name);
    void Clear();

    // Positions 9 down to 0 under "Item_%d", each non-empty one put at the
    // top. A missing section leaves the list as it is.
    void LoadFromIni(TIniFile& ini, const QString& section);
    // Rewrites the section with "Item_0" as the most recent.
    void SaveToIni(TIniFile& ini, const QString& section) const;

    // The entry actions in menu order, without the separator.
    QList<QAction*> MenuActions() const { return actions_; }

    // Runs when an entry is chosen; the entry stays in the list.
    std::function<void(const QString& name)> OnClick;

private:
    void PutOnTop(const QString& name);
    void RebuildMenu();

    QPointer<QMenu> menu_;
    QStringList items_;
    QAction* separator_ = nullptr;
    QList<QAction*> actions_;
};
