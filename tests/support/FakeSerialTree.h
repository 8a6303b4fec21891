// A sysfs and /dev of serial devices in a temporary folder, laid out as the
// kernel and udev lay them out (class links into the device tree, by-id
// links), for the discovery to read instead of the machine's.
#pragma once

#include "device/SerialDevices.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <unistd.h>

class TFakeSerialTree {
public:
    TFakeSerialTree() {
        Dir(QStringLiteral("sys/class/tty"));
        Dir(QStringLiteral("dev/serial/by-id"));
        saved_ = SerialRoots();
        SetSerialRoots(Roots());
    }
    ~TFakeSerialTree() { SetSerialRoots(saved_); }
    TSerialRoots Roots() const { return {dir_.filePath("dev"), dir_.filePath("sys")}; }

    // A USB adapter: usb device `usb` (1-2) with its attributes, the tty
    // below its interface as usb-serial (ttyUSB) or cdc-acm (ttyACM) puts it.
    void AddUsb(const QString& name, const QString& usb, const QString& maker,
                const QString& product, const QString& byId = {}, bool node = true) {
        const QString dev = QStringLiteral("sys/devices/pci0000:00/0000:00:14.0/usb1/") + usb;
        Dir(dev);
        Write(dev + "/idVendor", "0403");
        Write(dev + "/idProduct", "6001");
        if (!maker.isNull()) Write(dev + "/manufacturer", maker + "\n");
        if (!product.isNull()) Write(dev + "/product", product + "\n");
        const QString intf = dev + "/" + usb + ":1.0";
        // usb-serial adds a port device between the interface and the tty.
        const QString parent = name.startsWith("ttyUSB") ? intf + "/" + name : intf;
        AddTty(name, parent, node);
        if (!byId.isEmpty()) Link("dev/serial/by-id/" + byId, "../../" + name);
    }
    // A built-in port: type 0 is a name with no UART behind it.
    void AddBuiltIn(const QString& name, int type, const QString& driver) {
        const QString parent = QStringLiteral("sys/devices/platform/") + driver + "." + name;
        AddTty(name, parent, true);
        Write("sys/class/tty/" + name + "/type", QString::number(type) + "\n");
        Dir("sys/bus/platform/drivers/" + driver);
        Link(parent + "/driver", dir_.filePath("sys/bus/platform/drivers/" + driver));
    }
    // A tty without hardware (a console).
    void AddVirtual(const QString& name) {
        Dir("sys/devices/virtual/tty/" + name);
        Link("sys/class/tty/" + name, "../../devices/virtual/tty/" + name);
        Write("dev/" + name, "");
    }
    void Remove(const QString& rel) { QFile::remove(dir_.filePath(rel)); }

private:
    void AddTty(const QString& name, const QString& parent, bool node) {
        const QString tty = parent + "/tty/" + name;
        Dir(tty);
        Link(tty + "/device", dir_.filePath(parent));
        Link("sys/class/tty/" + name, dir_.filePath(tty));
        if (node) Write("dev/" + name, "");
    }
    void Dir(const QString& rel) { QDir(dir_.path()).mkpath(rel); }
    void Write(const QString& rel, const QString& text) {
        QFile f(dir_.filePath(rel));
        if (f.open(QIODevice::WriteOnly)) f.write(text.toUtf8());
    }
    void Link(const QString& rel, const QString& target) {
        // As given: udev's by-id links are relative.
        if (::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(dir_.filePath(rel)).constData()) != 0)
            std::perror("symlink");
    }

    QTemporaryDir dir_;
    TSerialRoots saved_;
};
