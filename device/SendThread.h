// Serial line settings and their display names, shared by the port layer,
// the status line and the settings window.
#pragma once

#include <QString>
#include <QStringList>

enum TBaudrate {
    br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200,
    br38400, br56000, br57600, br115200, br128000, br256000
};
enum TDatabits { da4, da5, da6, da7, da8 };
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb10, sb15, sb20 };
enum TFlowControl { fcNone, fcCTS, fcDTR, fcSoftware, fcDefault, fcKelVora };

// Display names, in ordinal order.
const QStringList& BaudRateNames();
const QStringList& DataBitsNames();
const QStringList& ParityNames();
const QStringList& StopBitsNames();
const QStringList& FlowControlNames();

// Identifier names as the settings file stores them ("br9600", "fcDefault").
const QStringList& BaudRateIdents();
const QStringList& DataBitsIdents();
const QStringList& ParityIdents();
const QStringList& StopBitsIdents();
const QStringList& FlowControlIdents();

int BaudRateValue(TBaudrate b);
