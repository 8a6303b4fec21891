/*
 * Finds the machine's serial ports by walking sysfs's tty class and turns them into a sorted list
 * and message text. A scan first maps each by-id link to the tty it leads to, then filters the
 * class entries, describes those left and sorts them. The overload without arguments scans under
 * the shared roots, which a mutex guards; the other touches no shared state. Nothing is cached, so
 * every call reads the file system again.
 */
#include "device/SerialDevices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <map>
#include <mutex>

namespace {

// Guards roots. Readers get a copy, so the lock is not held during a scan, and a change applies
// from the next one.
std::mutex rootsMutex;
TSerialRoots roots;

// A missing or unreadable attribute gives an empty string, the same as a blank one. Trimming drops
// the newline sysfs ends a value with; the comparison of type with "0" relies on that.
QString ReadAttribute(const QString& dir, const char* name) {
    QFile f(dir + QLatin1Char('/') + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.read(256)).trimmed();
}

// "ttyUSB10" -> ("ttyUSB", 10); a name without a number sorts first.
std::pair<QString, long> SplitName(const QString& name) {
    // i stops at the first of the trailing digits. For "ttyS" nothing is left to convert, so the
    // number is -1 and sorts before ttyS0.
    qsizetype i = name.size();
    while (i > 0 && name[i - 1].isDigit()) --i;
    bool ok = false;
    const long n = name.mid(i).toLong(&ok);
    return {name.left(i), ok ? n : -1};
}

int KindRank(const QString& prefix) {
    if (prefix == QLatin1String("ttyUSB")) return 0;
    if (prefix == QLatin1String("ttyACM")) return 1;
    return 2;
}

// The USB device above a tty's device: the first folder up that has a
// vendor id (the interface of ttyACM, the port and interface of ttyUSB lie
// between).
QString Describe(const QString& deviceDir) {
    // Resolves the sysfs link, so that going up follows the real device tree and not the class
    // folder. A path that does not exist gives an empty string and skips the loop.
    QString dir = QFileInfo(deviceDir).canonicalFilePath();
    for (int up = 0; up < 4 && !dir.isEmpty() && dir != QLatin1String("/"); ++up) {
        if (QFileInfo::exists(dir + QStringLiteral("/idVendor"))) {
            const QString maker = ReadAttribute(dir, "manufacturer");
            const QString product = ReadAttribute(dir, "product");
            if (product.isEmpty() && maker.isEmpty())
                return QStringLiteral("USB device %1:%2")
                    .arg(ReadAttribute(dir, "idVendor"), ReadAttribute(dir, "idProduct"));
            // Avoids naming the maker twice when the product text already begins with it. An empty
            // product cannot match here, as the maker is not empty then, and falls to the next
            // line.
            if (maker.isEmpty() || product.startsWith(maker, Qt::CaseInsensitive)) return product;
            if (product.isEmpty()) return maker;
            return maker + QLatin1Char(' ') + product;
        }
        dir = QFileInfo(dir).path();
    }
    const QString driver = QFileInfo(QFile::symLinkTarget(deviceDir + QStringLiteral("/driver")))
                               .fileName();
    return driver;
}

} // namespace

TSerialRoots SerialRoots() {
    std::lock_guard<std::mutex> lock(rootsMutex);
    return roots;
}

void SetSerialRoots(const TSerialRoots& r) {
    std::lock_guard<std::mutex> lock(rootsMutex);
    roots = r;
}

std::vector<TSerialDevice> FindSerialDevices() {
    return FindSerialDevices(SerialRoots());
}

std::vector<TSerialDevice> FindSerialDevices(const TSerialRoots& r) {
    // udev's stable names, by the device they lead to.
    std::map<QString, QString> byId;
    const QDir idDir(r.Dev + QStringLiteral("/serial/by-id"));
    for (const QFileInfo& link :
         idDir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (!link.isSymLink()) continue;
        const QString target = QFileInfo(link.symLinkTarget()).fileName();
        // When two links lead to one tty, the first in name order is kept.
        if (!target.isEmpty() && !byId.count(target))
            byId[target] = QStringLiteral("/dev/serial/by-id/") + link.fileName();
    }

    std::vector<TSerialDevice> out;
    const QString classDir = r.Sys + QStringLiteral("/class/tty");
    for (const QString& name :
         QDir(classDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QString entry = classDir + QLatin1Char('/') + name;
        // Only a tty with hardware behind it has a device; the consoles and
        // the pseudo-terminals have none.
        if (!QFileInfo(entry + QStringLiteral("/device")).isDir()) continue;
        // The serial core lists ttyS0..ttySn whether a UART is there or not;
        // type 0 is "unknown": none.
        if (ReadAttribute(entry, "type") == QLatin1String("0")) continue;
        const QString node = r.Dev + QLatin1Char('/') + name;
        // exists() follows links, so a dangling link counts only through the second test.
        if (!QFileInfo::exists(node) && !QFileInfo(node).isSymLink()) continue;
        TSerialDevice d;
        // The path reported starts with /dev whatever root was searched.
        d.Path = QStringLiteral("/dev/") + name;
        auto it = byId.find(name);
        if (it != byId.end()) d.ById = it->second;
        d.Description = Describe(entry + QStringLiteral("/device"));
        out.push_back(d);
    }
    // Comparing numbers, not text, puts ttyUSB2 before ttyUSB10.
    std::sort(out.begin(), out.end(), [](const TSerialDevice& a, const TSerialDevice& b) {
        const auto [pa, na] = SplitName(QFileInfo(a.Path).fileName());
        const auto [pb, nb] = SplitName(QFileInfo(b.Path).fileName());
        if (KindRank(pa) != KindRank(pb)) return KindRank(pa) < KindRank(pb);
        if (pa != pb) return pa < pb;
        return na < nb;
    });
    return out;
}

QString SerialDeviceCaption(const TSerialDevice& d) {
    return d.Description.isEmpty() ? d.Path
                                   : d.Path + QStringLiteral(" (") + d.Description +
                                         QLatin1Char(')');
}

QString SerialDevicesHint() {
    const std::vector<TSerialDevice> found = FindSerialDevices();
    if (found.empty()) return QStringLiteral("No serial device was found; is the adapter plugged in?");
    // A box, not a listing: the first few.
    constexpr size_t Shown = 8;
    QStringList names;
    for (size_t i = 0; i < found.size() && i < Shown; ++i)
        names << SerialDeviceCaption(found[i]);
    QString text = QStringLiteral("Serial devices found: ") + names.join(QStringLiteral(", "));
    // With 10 devices, 8 are named and " and 2 more" follows.
    if (found.size() > Shown) text += QStringLiteral(" and %1 more").arg(found.size() - Shown);
    return text + QLatin1Char('.');
}
