/*
 * Builds the serial port window, fills it from the port it was given, and writes the choices back
 * when OK is pressed. The constructor makes the controls, connects them and only then selects the
 * port's present values, so choosing the port name already updates the device path through its
 * signal. List positions serve as the ordinals of the port's enumerations, and position -1 stands
 * for "no choice", which OK leaves unapplied. The window keeps no copy of the settings: it reads
 * and changes the port directly, so the port must outlive it.
 */
#include "shell/PortSettings.h"

#include "common/ui/Command.h"
#include "device/Comm.h"
#include "device/SerialDevices.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>

std::function<void(TfrmPortSettings*)> TfrmPortSettings::ShowModalHook;

namespace {

// A plug with its pins: the window's own icon.
QIcon PortIcon() {
    QPixmap pm(32, 32);
    // A new pixmap's contents are undefined, so it is cleared before drawing.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QPolygonF shell{{3, 8}, {29, 8}, {25, 24}, {7, 24}};
    p.setPen(QPen(QColor(0x26, 0x32, 0x38), 1.5));
    p.setBrush(QColor(0x60, 0x7d, 0x8b));
    p.drawPolygon(shell);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xff, 0xd5, 0x4f));
    // The upper row has five pins at x = 8, 12, 16, 20 and 24; the lower has four at 10, 14, 18
    // and 22, in the gaps between them.
    for (int i = 0; i < 5; ++i)
        p.drawEllipse(QPointF(8 + 4 * i, 13), 1.4, 1.4);
    for (int i = 0; i < 4; ++i)
        p.drawEllipse(QPointF(10 + 4 * i, 19), 1.4, 1.4);
    return QIcon(pm);
}

// Makes a pick-only list with nothing chosen. Adding entries to an empty combo box selects the
// first one, so the index is put back to -1 afterwards; otherwise a value the window could not
// show would look like a choice of entry 0 and be applied by OK.
QComboBox* NewList(QWidget* parent, const QString& name, const QStringList& entries) {
    auto* cb = new QComboBox(parent);
    cb->setObjectName(name);
    cb->setEditable(false); // pick an entry only
    cb->addItems(entries);
    cb->setCurrentIndex(-1);
    return cb;
}

// The list of devices shows each one with its description; picking one puts
// only its path into the field (an editable list takes an entry's edit role).
class TDeviceListModel : public QStandardItemModel {
public:
    using QStandardItemModel::QStandardItemModel;
    // The path needs a role of its own because QStandardItem keeps one value for both display and
    // edit: without it the description would land in the field.
    static constexpr int PathRole = Qt::UserRole + 1;
    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::EditRole) return QStandardItemModel::data(index, PathRole);
        return QStandardItemModel::data(index, role);
    }
};

// An ordinal past the end of the list gives no selection instead of a wrong one. With 5 entries,
// ordinal 4 picks the last and ordinal 5 gives -1. The flow control list, cut off before
// fcKelVora, relies on this: a port in that mode shows an empty box, and OK keeps the mode.
void Select(QComboBox* cb, int ordinal) {
    cb->setCurrentIndex(ordinal < cb->count() ? ordinal : -1);
}

} // namespace

TfrmPortSettings::TfrmPortSettings(QWidget* owner, TComm* port) : QDialog(owner), Comm(port) {
    setObjectName(QStringLiteral("frmPortSettings"));
    setWindowTitle(QStringLiteral("Serial port settings"));
    setWindowIcon(PortIcon());
    resize(385, 288);

    auto* v = new QVBoxLayout(this);
    auto* frame = new QGroupBox(this);
    auto* form = new QFormLayout(frame);
    cbPort = NewList(frame, QStringLiteral("cbPort"), TComm::PortNames());
    cbDevicePath = new QComboBox(frame);
    cbDevicePath->setObjectName(QStringLiteral("cbDevicePath"));
    cbDevicePath->setEditable(true);
    cbDevicePath->setModel(new TDeviceListModel(cbDevicePath));
    // Pressing Enter on a typed path must not add it as an entry; the list holds only devices that
    // were found.
    cbDevicePath->setInsertPolicy(QComboBox::NoInsert);
    // The width follows the minimum length set below, not the longest entry, so long device names
    // do not stretch the window.
    cbDevicePath->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbDevicePath->setMinimumContentsLength(16);
    cbDevicePath->setToolTip(QStringLiteral(
        "The device that the chosen port name opens; with no port name chosen, the device "
        "itself. The /dev/serial/by-id names stay the same whatever order adapters are "
        "plugged in."));
    bbRefresh = new QPushButton(QStringLiteral("Refresh"), frame);
    bbRefresh->setObjectName(QStringLiteral("bbRefresh"));
    bbRefresh->setToolTip(QStringLiteral("Look for the serial devices again"));
    auto* pathRow = new QHBoxLayout;
    pathRow->setContentsMargins(0, 0, 0, 0);
    pathRow->addWidget(cbDevicePath, 1);
    pathRow->addWidget(bbRefresh);
    // Needs cbDevicePath with its model in place. The field is still empty here, so this only
    // fills the list; ShowPathOf sets the text later.
    bbRefreshClick();
    cbSpeed = NewList(frame, QStringLiteral("cbSpeed"), BaudRateNames());
    cbDataBits = NewList(frame, QStringLiteral("cbDataBits"), DataBitsNames());
    cbStopBits = NewList(frame, QStringLiteral("cbStopBits"), StopBitsNames());
    cbParity = NewList(frame, QStringLiteral("cbParity"), ParityNames());
    // No entry for the sixth mode: it is reached only through a stored setting.
    cbFlowControl =
        NewList(frame, QStringLiteral("cbFlowControl"), FlowControlNames().mid(0, fcKelVora));
    form->addRow(QStringLiteral("Port"), cbPort);
    form->addRow(QStringLiteral("Device path"), pathRow);
    form->addRow(QStringLiteral("Speed"), cbSpeed);
    form->addRow(QStringLiteral("Data bits"), cbDataBits);
    form->addRow(QStringLiteral("Stop bits"), cbStopBits);
    form->addRow(QStringLiteral("Parity"), cbParity);
    form->addRow(QStringLiteral("Flow control"), cbFlowControl);
    edGapFloor = new QSpinBox(frame);
    edGapFloor->setObjectName(QStringLiteral("edGapFloor"));
    edGapFloor->setRange(0, TComm::MaxGapFloorMs);
    edGapFloor->setSingleStep(10);
    edGapFloor->setToolTip(QStringLiteral(
        "The least time a read waits for an answer to begin or go on. A USB-serial adapter "
        "hands bytes over in packets, at its latency timer: raise this for an adapter whose "
        "timer is set high; 0 keeps the chip's own limits."));
    form->addRow(QStringLiteral("Gap floor (ms)"), edGapFloor);
    v->addWidget(frame);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    bbOk = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton), QStringLiteral("OK"),
                           this);
    bbOk->setObjectName(QStringLiteral("bbOk"));
    bbOk->setDefault(true);
    BitBtn1 = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                              QStringLiteral("Cancel"), this);
    BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    buttons->addWidget(bbOk);
    buttons->addWidget(BitBtn1);
    v->addLayout(buttons);

    // The OK result stands even when applying fails; the error is shown.
    connect(bbOk, &QPushButton::clicked, this, [this] {
        RunCommand([this] { bbOkClick(); });
        accept();
    });
    connect(BitBtn1, &QPushButton::clicked, this, &QDialog::reject);
    connect(cbPort, &QComboBox::currentIndexChanged, this, &TfrmPortSettings::ShowPathOf);
    connect(bbRefresh, &QPushButton::clicked, this, [this] { RunCommand([this] { bbRefreshClick(); }); });

    // Port names are matched without regard to case. A port name that is a device path matches no
    // entry and leaves the index at -1.
    const QStringList names = TComm::PortNames();
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(Comm->DeviceName(), Qt::CaseInsensitive) == 0)
            cbPort->setCurrentIndex(i);
    // Called directly as well, since the index does not change, and no signal comes, when no name
    // matched; the path field would then stay empty.
    ShowPathOf(cbPort->currentIndex());
    // The ordinals index the lists directly, so each list of names must keep the order of its
    // enumeration.
    Select(cbSpeed, Comm->BaudRate());
    Select(cbDataBits, Comm->Databits());
    Select(cbStopBits, Comm->Stopbits());
    Select(cbParity, Comm->Parity());
    Select(cbFlowControl, Comm->FlowControl());
    // The spin box clamps to the range set above, so a greater value would be shown, and stored by
    // OK, as MaxGapFloorMs.
    edGapFloor->setValue(Comm->GapFloorMs());
}

// With no port name chosen, a device path as the port name (a pseudo-terminal,
// a by-id name) is shown, and OK keeps it.
void TfrmPortSettings::ShowPathOf(int portIndex) {
    if (portIndex >= 0)
        cbDevicePath->setEditText(Comm->PortPath(cbPort->itemText(portIndex)));
    else
        cbDevicePath->setEditText(Comm->DeviceName().startsWith(QLatin1Char('/')) ? Comm->DeviceName()
                                                                                 : QString());
}

// Rebuilds the list from a fresh search. Clearing and refilling the model can change the current
// entry and the field's text, so the text is saved first and put back last.
void TfrmPortSettings::bbRefreshClick() {
    const QString typed = cbDevicePath->currentText();
    // The cast holds because the constructor gave the box a TDeviceListModel.
    auto* model = static_cast<QStandardItemModel*>(cbDevicePath->model());
    model->clear();
    for (const TSerialDevice& d : FindSerialDevices()) {
        QString shown = d.StableName();
        QStringList about;
        // The brackets hold the description and, if there is a by-id name, the plain path as well:
        // description D and path /dev/ttyUSB0 give "NAME  (D, /dev/ttyUSB0)". With neither, the
        // name stands alone.
        if (!d.Description.isEmpty()) about << d.Description;
        if (!d.ById.isEmpty()) about << d.Path;
        if (!about.isEmpty()) shown += QStringLiteral("  (") + about.join(QStringLiteral(", ")) + QLatin1Char(')');
        auto* item = new QStandardItem(shown);
        item->setData(d.StableName(), TDeviceListModel::PathRole);
        item->setToolTip(shown);
        model->appendRow(item);
    }
    // Index -1 empties the edit field, so the text must be restored after this line, not before.
    cbDevicePath->setCurrentIndex(-1);
    cbDevicePath->setEditText(typed);
}

// Applies the port name first, because the path is stored under that name, then the line settings
// and the gap floor.
void TfrmPortSettings::bbOkClick() {
    QString name;
    // A chosen port name wins. Without one, the typed text becomes the name only if it starts with
    // "/": "/dev/pts/3" is taken, while "ttyS0" leaves the name empty.
    if (cbPort->currentIndex() >= 0)
        name = cbPort->currentText();
    else if (const QString typed = cbDevicePath->currentText().trimmed(); typed.startsWith(QLatin1Char('/')))
        name = typed;
    Comm->SetDeviceName(name);
    const QString path = cbDevicePath->currentText().trimmed();
    // With a name chosen, the path is stored only if it differs from the one the name already
    // opens; a blank field leaves the stored path as it is.
    if (cbPort->currentIndex() >= 0 && !path.isEmpty() && path != Comm->PortPath(name))
        Comm->SetPortPath(name, path);
    // Here and below, -1 means the port's value had no entry or none was picked, and the port
    // keeps what it has.
    if (cbSpeed->currentIndex() >= 0) Comm->SetBaudRate(TBaudrate(cbSpeed->currentIndex()));
    if (cbDataBits->currentIndex() >= 0) Comm->SetDatabits(TDatabits(cbDataBits->currentIndex()));
    if (cbStopBits->currentIndex() >= 0) Comm->SetStopbits(TStopbits(cbStopBits->currentIndex()));
    if (cbParity->currentIndex() >= 0) Comm->SetParity(TParity(cbParity->currentIndex()));
    if (cbFlowControl->currentIndex() >= 0)
        Comm->SetFlowControl(TFlowControl(cbFlowControl->currentIndex()));
    Comm->SetGapFloorMs(edGapFloor->value());
}

int TfrmPortSettings::ShowModal() {
    if (ShowModalHook) {
        // The hook must call accept() or reject() itself to set the result; a new dialog's result
        // is 0, the same as Cancel.
        ShowModalHook(this);
        return result();
    }
    return exec();
}
