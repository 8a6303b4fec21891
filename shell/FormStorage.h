// The settings kept between runs: window placement, "FormVersion", the 29
// component properties in their text forms, and the recent files.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class TfrmMain;
class TIniFile;
class QWidget;

void RestoreSettings(TfrmMain& form, TIniFile& ini);
void SaveSettings(TfrmMain& form, TIniFile& ini);

// Text forms of the stored values.
QString ColorToString(const QColor& c, const QWidget* context);
QColor StringToColor(const QString& s, const QWidget* context); // throws EConvertError
QString FontStyleToString(const QFont& f);
