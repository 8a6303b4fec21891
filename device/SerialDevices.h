// The serial devices present on this machine, as the kernel's sysfs and
// udev's /dev/serial/by-id name and describe them.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

struct TSerialDevice {
    QString Path;        // /dev/ttyUSB0
    QString ById;        // /dev/serial/by-id/usb-...; empty when udev gives none
    QString Description; // a USB adapter's maker and product, else the driver's name
    // The name to keep for this device: by-id survives replugging in another
    // order, ttyUSB0 does not.
    QString StableName() const { return ById.isEmpty() ? Path : ById; }
};

// Where the lists are read. Tests point them at a fake tree.
struct TSerialRoots {
    QString Dev = QStringLiteral("/dev");
    QString Sys = QStringLiteral("/sys");
};
TSerialRoots SerialRoots();
void SetSerialRoots(const TSerialRoots& roots);

// USB adapters first (ttyUSB, ttyACM), then the rest, each in number order.
// A built-in port's name without a UART behind it is left out.
std::vector<TSerialDevice> FindSerialDevices();
std::vector<TSerialDevice> FindSerialDevices(const TSerialRoots& roots);

// "/dev/ttyUSB0 (FTDI FT232R USB UART)": a device as messages name it.
QString SerialDeviceCaption(const TSerialDevice& d);
// The devices as a message's hint gives them: "Serial devices found: ..."
// or that there is none.
QString SerialDevicesHint();
