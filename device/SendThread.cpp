#include "device/SendThread.h"

const QStringList& BaudRateNames() {
    static const QStringList l{"110", "300", "600", "1200", "2400", "4800", "9600", "14400",
                               "19200", "38400", "56000", "57600", "115200", "128000", "256000"};
    return l;
}
const QStringList& DataBitsNames() {
    static const QStringList l{"4", "5", "6", "7", "8"};
    return l;
}
const QStringList& ParityNames() {
    static const QStringList l{"None", "Odd", "Even", "Mark", "Space"};
    return l;
}
const QStringList& StopBitsNames() {
    static const QStringList l{"1", "1.5", "2"};
    return l;
}
const QStringList& FlowControlNames() {
    static const QStringList l{"None", "CTS", "DTR", "Software", "Default", "KelVora"};
    return l;
}

static QStringList Prefixed(const char* prefix, const QStringList& names) {
    QStringList out;
    for (const QString& n : names) out << QString::fromLatin1(prefix) + n;
    return out;
}

const QStringList& BaudRateIdents() {
    static const QStringList l = Prefixed("br", BaudRateNames());
    return l;
}
const QStringList& DataBitsIdents() {
    static const QStringList l = Prefixed("da", DataBitsNames());
    return l;
}
const QStringList& ParityIdents() {
    static const QStringList l{"paNone", "paOdd", "paEven", "paMark", "paSpace"};
    return l;
}
const QStringList& StopBitsIdents() {
    static const QStringList l{"sb10", "sb15", "sb20"};
    return l;
}
const QStringList& FlowControlIdents() {
    static const QStringList l{"fcNone", "fcCTS", "fcDTR", "fcSoftware", "fcDefault", "fcKelVora"};
    return l;
}

int BaudRateValue(TBaudrate b) { return BaudRateNames().value(b).toInt(); }
