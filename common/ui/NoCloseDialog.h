// A dialog frame with no buttons in its title bar: neither Escape nor the
// window system closes it; only the program (or its own buttons) does.
#pragma once

#include <QCloseEvent>
#include <QDialog>
#include <QKeyEvent>

class TNoCloseDialog : public QDialog {
public:
    explicit TNoCloseDialog(QWidget* owner)
        : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {}

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->key() == Qt::Key_Escape) { // QDialog would reject and hide it
            e->accept();
            return;
        }
        QDialog::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        if (e->spontaneous()) {
            e->ignore();
            return;
        }
        QDialog::closeEvent(e);
    }
};
