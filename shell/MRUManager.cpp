#include "shell/MRUManager.h"

#include "common/ui/Dialogs.h"
#include "common/FileName.h"
#include "common/SysUtils.h"
#include "ini/IniFile.h"

#include <QAction>
#include <QMenu>

namespace {

QString AccessKey(int position) {
    return position < 9 ? QString::number(position + 1)
                        : QString(QChar(QLatin1Char('A').unicode() + (position - 9)));
}

QString ItemKey(int position) {
    return Format("Item_%d", {position});
}

} // namespace

TMRUManager::TMRUManager(QMenu* fileMenu, QObject* parent) : QObject(parent), menu_(fileMenu) {
    // Owned by the manager, not the menu: the two may die in either order.
    separator_ = new QAction(this);
    separator_->setSeparator(true);
}

TMRUManager::~TMRUManager() = default;

void TMRUManager::PutOnTop(const QString& name) {
    if (name.isEmpty()) return;
    items_.removeAll(name);
    items_.prepend(name);
    while (items_.size() > Capacity)
        items_.removeLast();
}

void TMRUManager::Add(const QString& name) {
    if (name.isEmpty()) return;
    PutOnTop(name);
    RebuildMenu();
}

void TMRUManager::Remove(const QString& name) {
    if (items_.removeAll(name) > 0) RebuildMenu();
}

void TMRUManager::Clear() {
    items_.clear();
    RebuildMenu();
}

void TMRUManager::LoadFromIni(TIniFile& ini, const QString& section) {
    if (!ini.SectionExists(section)) return;
    items_.clear();
    for (int i = Capacity - 1; i >= 0; --i)
        PutOnTop(ini.ReadString(section, ItemKey(i), QString()));
    RebuildMenu();
}

void TMRUManager::SaveToIni(TIniFile& ini, const QString& section) const {
    ini.EraseSection(section);
    for (int i = 0; i < items_.size(); ++i)
        ini.WriteString(section, ItemKey(i), items_[i]);
}

void TMRUManager::RebuildMenu() {
    // An entry may be rebuilt from its own triggered signal (opening a file
    // moves it to the top), so old actions are only deleted later.
    for (QAction* a : std::as_const(actions_)) {
        if (menu_) menu_->removeAction(a);
        a->deleteLater();
    }
    actions_.clear();
    if (menu_) menu_->removeAction(separator_);
    if (items_.isEmpty() || !menu_) return;

    menu_->addAction(separator_);
    for (int i = 0; i < items_.size(); ++i) {
        const QString name = items_[i];
        QString shown = DisplayFileName(name);
        shown.replace(QLatin1Char('&'), QLatin1String("&&")); // not an access key
        auto* a = new QAction(QLatin1Char('&') + AccessKey(i) + QLatin1Char('\t') + shown, this);
        a->setData(name);
        a->setToolTip(PlainToolTip(DisplayFileName(name))); // not the name taken as markup
        connect(a, &QAction::triggered, this, [this, name] {
            if (OnClick) OnClick(name);
        });
        menu_->addAction(a);
        actions_ << a;
    }
}
