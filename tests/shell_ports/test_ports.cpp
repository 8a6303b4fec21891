// The port settings window, its command and the status line, on the real
// main window; the open-port cases over a pseudo-terminal.
#include "common/Exceptions.h"
#include "device/CommSpeed.h"
#include "ini/IniFile.h"
#include "shell/MainForm.h"
#include "shell/PortSettings.h"
#include "shell/SerialLog.h"
#include "sim/Simulator.h"
#include "tests/support/FakeSerialTree.h"
#include "tests/support/Responder.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

// Exercises a real main window against a settings file in a temporary folder: tests set values on
// its port, run the settings command, then compare the port, the status line, the message boxes
// and the stored file. The settings window is driven through a static hook that RunSettings
// installs, so a test's lambda plays the user and clicks a button before control returns. Port
// state carries over between the runs within one test, so the order of steps matters. Where a port
// must really open, a pseudo-terminal or an echo peer stands in for hardware. A separate suite
// writes stored gap floors to the file before the window is built.
class PortSettings : public ::testing::Test {
protected:
    // The folder is new and holds no settings file, so the window starts from its built-in values.
    // Several tests rely on these without setting them: Com2, 9600 baud, no parity, 1 stop bit, 8
    // data bits, default flow control and a gap floor of 100 ms.
    void SetUp() override {
        ini = dir.filePath("kelvora.INI");
        w = std::make_unique<TfrmMain>(ini);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }
    // The hook is static and would outlive the test, while the lambda in it refers to locals of
    // RunSettings; clearing it here covers a test that left RunSettings by an exception. The
    // window is destroyed before boxes and dir, which go with the fixture.
    void TearDown() override {
        TfrmPortSettings::ShowModalHook = nullptr;
        w->close();
        w.reset();
    }
    // Runs the command; fill() plays the user in the window, returns the
    // window's result.
    int RunSettings(const std::function<void(TfrmPortSettings*)>& fill) {
        // Neither QDialog::Rejected (0) nor QDialog::Accepted (1), so a command that never reached
        // the hook cannot pass for a cancelled window.
        int result = -1;
        // Captures fill and result by reference, which holds because the hook is used only while
        // trigger() below is running. The dialog's result is read straight after fill(), so the
        // button click inside fill() has to finish the dialog synchronously.
        TfrmPortSettings::ShowModalHook = [&](TfrmPortSettings* d) {
            EXPECT_EQ(d->windowTitle(), "Serial port settings");
            fill(d);
            result = d->result();
        };
        w->CommPortSettings->trigger();
        TfrmPortSettings::ShowModalHook = nullptr;
        return result;
    }
    QString Status() const { return w->StatusPanel1->text(); }

    QTemporaryDir dir;
    QString ini;
    // Declared before w, so it is in place while the main window is built and is destroyed after
    // it. Tests read the message boxes that appeared from it, and an empty list means none did.
    ScriptedResponder boxes;
    std::unique_ptr<TfrmMain> w;
};

// One complete set of port settings for the table-driven tests. The name may be a listed port name
// in any case, a name outside the list, or a device path.
struct Line {
    const char* name;
    TBaudrate baud;
    TParity parity;
    TStopbits stop;
    TDatabits data;
    TFlowControl flow;
};

} // namespace

// The text is name, path, speed, parity, stop bits and data bits, in that order. The path in
// parentheses appears for names that have a mapping, so Com9 and /dev/ttyUSB0 stand alone. A name
// keeps the spelling it was set with: com4 finds /dev/ttyS3 but is still shown in lower case.
TEST_F(PortSettings, StatusLineShowsEverySetting) {
    struct Case {
        Line l;
        const char* text;
    } cases[] = {
        {{"Com2", br9600, paNone, sb10, da8, fcDefault},
         "Com2 (/dev/ttyS1)/9600/None/1/8  Flow control: Default. Port close"},
        {{"Com1", br57600, paEven, sb15, da7, fcCTS},
         "Com1 (/dev/ttyS0)/57600/Even/1.5/7  Flow control: CTS. Port close"},
        {{"com4", br256000, paSpace, sb20, da4, fcKelVora},
         "com4 (/dev/ttyS3)/256000/Space/2/4  Flow control: KelVora. Port close"},
        {{"Com9", br9600, paNone, sb10, da8, fcDefault},
         "Com9/9600/None/1/8  Flow control: Default. Port close"},
        {{"/dev/ttyUSB0", br110, paMark, sb10, da5, fcSoftware},
         "/dev/ttyUSB0/110/Mark/1/5  Flow control: Software. Port close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        w->CommPort.SetDeviceName(c.l.name);
        w->CommPort.SetBaudRate(c.l.baud);
        w->CommPort.SetParity(c.l.parity);
        w->CommPort.SetStopbits(c.l.stop);
        w->CommPort.SetDatabits(c.l.data);
        w->CommPort.SetFlowControl(c.l.flow);
        w->UpdateStatusLine();
        EXPECT_EQ(Status(), c.text);
    }
    // The tab is made visible first so that it can be selected. The size panel is read after the
    // switch, because the page change is what brings in the new count.
    w->HexGrid_EE->SetDataCount(512);
    w->PageControl1->setTabVisible(1, true);
    w->PageControl1->setCurrentIndex(1); // the page switch refreshes it
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 512 bytes");
}

// The expected numbers are list positions, with -1 for a value that has no entry. Data bits start
// at 4, so da8 is at 8 - 4 = 4 and da6 at 2. COM2 finds entry 1 although its case differs, while
// Com9 and fcKelVora select nothing.
TEST_F(PortSettings, WindowSelectsTheCurrentSettings) {
    struct Case {
        Line l;
        int port, speed, data, stop, parity, flow;
    } cases[] = {
        {{"Com2", br9600, paNone, sb10, da8, fcDefault}, 1, 6, 4, 0, 0, 4},
        {{"COM2", br110, paSpace, sb20, da4, fcNone}, 1, 0, 0, 2, 4, 0},
        {{"com4", br256000, paOdd, sb15, da6, fcSoftware}, 3, 14, 2, 1, 1, 3},
        {{"Com9", br9600, paNone, sb10, da8, fcKelVora}, -1, 6, 4, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.l.name);
        TComm& p = w->CommPort;
        p.SetDeviceName(c.l.name);
        p.SetBaudRate(c.l.baud);
        p.SetParity(c.l.parity);
        p.SetStopbits(c.l.stop);
        p.SetDatabits(c.l.data);
        p.SetFlowControl(c.l.flow);
        // The window is built directly and not run, so filling the lists and selecting the entries
        // must be finished by the constructor. Each turn makes a new one after the port has been
        // set.
        TfrmPortSettings d(w.get(), &p);
        EXPECT_EQ(d.Comm, &p);
        EXPECT_EQ(d.cbPort->currentIndex(), c.port);
        EXPECT_EQ(d.cbSpeed->currentIndex(), c.speed);
        EXPECT_EQ(d.cbDataBits->currentIndex(), c.data);
        EXPECT_EQ(d.cbStopBits->currentIndex(), c.stop);
        EXPECT_EQ(d.cbParity->currentIndex(), c.parity);
        EXPECT_EQ(d.cbFlowControl->currentIndex(), c.flow);
        // A listed name shows its mapped path. Com9 is neither in the list nor a path, so the
        // field stays empty.
        EXPECT_EQ(d.cbDevicePath->currentText(), c.port < 0 ? QString() : p.PortPath(c.l.name));
    }
    TfrmPortSettings d(w.get(), &w->CommPort);
    auto items = [](QComboBox* cb) {
        QStringList l;
        for (int i = 0; i < cb->count(); ++i)
            l << cb->itemText(i);
        return l;
    };
    EXPECT_EQ(items(d.cbPort), QStringList({"Com1", "Com2", "Com3", "Com4"}));
    // The order matters as much as the content: other tests pass enum values such as br19200
    // straight to setCurrentIndex, so a list position has to equal the enum value. The speeds run
    // from 110 at position 0 to 256000 at position 14.
    EXPECT_EQ(items(d.cbSpeed).size(), 15);
    EXPECT_EQ(items(d.cbSpeed).last(), "256000");
    EXPECT_EQ(items(d.cbDataBits), QStringList({"4", "5", "6", "7", "8"}));
    EXPECT_EQ(items(d.cbStopBits), QStringList({"1", "1.5", "2"}));
    EXPECT_EQ(items(d.cbParity), QStringList({"None", "Odd", "Even", "Mark", "Space"}));
    EXPECT_EQ(items(d.cbFlowControl), QStringList({"None", "CTS", "DTR", "Software", "Default"}));
    // The expected entries come from the same search on the machine running the test, so the check
    // holds whatever ports it has, including none.
    QStringList found;
    for (const TSerialDevice& dev : FindSerialDevices())
        found << dev.StableName();
    EXPECT_EQ(items(d.cbDevicePath), found);
    for (QComboBox* cb :
         {d.cbPort, d.cbSpeed, d.cbDataBits, d.cbStopBits, d.cbParity, d.cbFlowControl})
        EXPECT_FALSE(cb->isEditable());
    EXPECT_EQ(d.size(), QSize(385, 288));
}

// Four visits to the window on one port, each starting from what the previous one left: cancel, a
// full change, a flow control without an entry, and a name without an entry.
TEST_F(PortSettings, OkAppliesCancelDoesNotBothRefreshTheStatusLine) {
    // Cancel: nothing applied, but the stale status line is refreshed.
    w->CommPort.SetBaudRate(br1200);
    int r = RunSettings([](TfrmPortSettings* d) {
        d->cbSpeed->setCurrentIndex(br19200);
        d->cbPort->setCurrentIndex(3);
        d->BitBtn1->click();
    });
    EXPECT_EQ(r, QDialog::Rejected);
    EXPECT_EQ(w->CommPort.BaudRate(), br1200);
    EXPECT_EQ(w->CommPort.DeviceName(), "Com2");
    // The 1200 was set on the port before the window opened, not chosen in it. It appears here
    // because the command rebuilds the line after a cancel too, while the chosen 19200 and Com4
    // are dropped.
    EXPECT_EQ(Status(), "Com2 (/dev/ttyS1)/1200/None/1/8  Flow control: Default. Port close");

    // OK: every list and the path of the chosen name.
    r = RunSettings([](TfrmPortSettings* d) {
        // The name has to be chosen before the path is typed: choosing a name loads its mapped
        // path into the field and would overwrite an earlier entry.
        d->cbPort->setCurrentIndex(3);
        EXPECT_EQ(d->cbDevicePath->currentText(), d->Comm->PortPath("Com4"));
        d->cbDevicePath->setEditText("/dev/ttyUSB3");
        d->cbSpeed->setCurrentIndex(br115200);
        d->cbDataBits->setCurrentIndex(da7);
        d->cbStopBits->setCurrentIndex(sb20);
        d->cbParity->setCurrentIndex(paOdd);
        d->cbFlowControl->setCurrentIndex(fcSoftware);
        d->bbOk->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_EQ(w->CommPort.PortPath("Com4"), "/dev/ttyUSB3");
    EXPECT_EQ(w->CommPort.DevicePath(), "/dev/ttyUSB3");
    EXPECT_EQ(Status(), "Com4 (/dev/ttyUSB3)/115200/Odd/2/7  Flow control: Software. Port close");
    EXPECT_TRUE(boxes.boxes.empty());

    // A stored flow control without an entry survives OK.
    w->CommPort.SetFlowControl(fcKelVora);
    // The flow control list stands at -1 here, and OK must treat that as no choice instead of
    // storing it as a value.
    RunSettings([](TfrmPortSettings* d) { d->bbOk->click(); });
    EXPECT_EQ(w->CommPort.FlowControl(), fcKelVora);
    EXPECT_TRUE(Status().contains("Flow control: KelVora."));

    // A stored name not in the list: OK sets an empty name, and opening then
    // fails with the system's code.
    w->CommPort.SetDeviceName("Com7");
    RunSettings([](TfrmPortSettings* d) {
        EXPECT_EQ(d->cbPort->currentIndex(), -1);
        EXPECT_EQ(d->cbDevicePath->currentText(), "");
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.DeviceName(), "");
    // The empty name must not disturb the mappings; Com4 keeps the path given to it in the second
    // visit.
    EXPECT_EQ(w->CommPort.PortPath("Com4"), "/dev/ttyUSB3");
    try {
        w->CommPort.Open();
        ADD_FAILURE() << "opened an empty port name";
    } catch (const ECommError& e) {
        // Only the start of the message is compared, because more text follows the code. A
        // positive code comes from the system, unlike the -1 used when the port itself refuses a
        // change.
        EXPECT_TRUE(e.Message().startsWith(
            "Error accessing specified device (none): no port is chosen (Error: 2) "));
        EXPECT_GT(e.Code(), 0);
    }
}

// Follows the mapping through a save and a second start. Com2 and Com4 were never changed, yet
// their default paths are written too, so the section always lists the four names and the gap
// floor.
TEST_F(PortSettings, PortMappingIsStoredInItsOwnSection) {
    w->CommPort.SetPortPath("Com1", "/dev/ttyUSB7");
    w->CommPort.SetPortPath("Com3", "/dev/ttyACM0");
    w->SaveSettings();
    TIniFile f(ini);
    ASSERT_TRUE(f.Load());
    EXPECT_EQ(f.ReadSection("TfrmMain.CommPorts"),
              QStringList({"Com1", "Com2", "Com3", "Com4", "GapFloorMs"}));
    EXPECT_EQ(f.ReadString("TfrmMain.CommPorts", "Com1", ""), "/dev/ttyUSB7");
    EXPECT_EQ(f.ReadString("TfrmMain.CommPorts", "Com2", ""), "/dev/ttyS1");
    // The port names must stay out of the form's own section, which keeps the chosen port by name
    // and not by path.
    for (const QString& key : f.ReadSection("TfrmMain"))
        EXPECT_FALSE(TComm::PortNames().contains(key, Qt::CaseInsensitive)) << key.toStdString();
    EXPECT_EQ(f.ReadString("TfrmMain", "CommPort_DeviceName", ""), "Com2");

    w->close();
    // The new window is built before the assignment destroys the old one, so both objects exist
    // for a moment. The old one is closed first, and the file already holds the mapping from
    // SaveSettings.
    w = std::make_unique<TfrmMain>(ini);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->CommPort.PortPath("Com1"), "/dev/ttyUSB7");
    EXPECT_EQ(w->CommPort.PortPath("Com3"), "/dev/ttyACM0");
    EXPECT_EQ(w->CommPort.PortPath("Com4"), "/dev/ttyS3");
}

// With the port held open (as a chip panel holds it).
TEST_F(PortSettings, WhileThePortIsOpen) {
    // Mapping Com3 to a pseudo-terminal lets a name from the list lead to a device that opens
    // without hardware.
    TPtyPair pty;
    w->CommPort.SetPortPath("Com3", pty.SlavePath());
    w->CommPort.SetDeviceName("Com3");
    w->CommPort.Open();
    w->UpdateStatusLine();
    ASSERT_TRUE(Status().endsWith(". Port open"));
    // Builds the expected line from the two parts that change here: open("600", "1/4") stands for
    // 600 baud, 1 stop bit and 4 data bits. Parity and flow control are fixed in the text, so an
    // unwanted change to either also fails the comparison.
    auto open = [&](const char* speed, const char* rest) {
        return QStringLiteral("Com3 (%1)/%2/None/%3  Flow control: Default. Port open")
            .arg(pty.SlavePath(), QLatin1String(speed), QLatin1String(rest));
    };

    // Only the speed: on the line at once.
    int r = RunSettings([](TfrmPortSettings* d) {
        EXPECT_EQ(d->cbPort->currentIndex(), 2);
        d->cbSpeed->setCurrentIndex(br19200);
        d->bbOk->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Status(), open("19200", "1/8"));
    int ispeed = 0, ospeed = 0;
    // Asks the line itself through the port's handle, so the check covers what reached the device
    // and not just the value stored in the port.
    ASSERT_EQ(GetLineSpeed(w->CommPort.Handle(), &ispeed, &ospeed), 0);
    EXPECT_EQ(ospeed, 19200);

    // Another name: refused at the first step, nothing of it applied, the
    // window still closes with OK.
    r = RunSettings([](TfrmPortSettings* d) {
        d->cbPort->setCurrentIndex(0);
        d->cbSpeed->setCurrentIndex(br600);
        d->cbParity->setCurrentIndex(paEven);
        d->bbOk->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    // The name is applied first and an open port refuses it, so the new speed and parity are never
    // reached. The refusal shows as a message while the window's result stays Accepted.
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Port already assigned (open) (Error: -1) "});
    EXPECT_EQ(w->CommPort.DeviceName(), "Com3");
    EXPECT_EQ(Status(), open("19200", "1/8"));

    // A setting the line refuses (no 4-bit characters here): the ones before
    // it are applied, it keeps its value in the port, the ones after it are
    // not touched.
    boxes.Clear();
    // OK applies speed, data bits, stop bits and parity in this order. Speed 600 succeeds, 4 data
    // bits fail with EINVAL, and the two later settings are skipped.
    RunSettings([](TfrmPortSettings* d) {
        d->cbSpeed->setCurrentIndex(br600);
        d->cbDataBits->setCurrentIndex(da4);
        d->cbStopBits->setCurrentIndex(sb20);
        d->cbParity->setCurrentIndex(paEven);
        d->bbOk->click();
    });
    EXPECT_EQ(boxes.Texts(),
              std::vector<QString>{
                  QStringLiteral("Error updating DataControlBlock (Error: %1) ").arg(EINVAL)});
    ASSERT_EQ(GetLineSpeed(w->CommPort.Handle(), &ispeed, &ospeed), 0);
    EXPECT_EQ(ospeed, 600);
    // Reads as 600 baud with data bits at the refused 4, while stop bits are still 1 and parity is
    // still None. The line therefore shows what the port has stored, even where the device did not
    // accept it.
    EXPECT_EQ(Status(), open("600", "1/4"));

    // A new path for the same name while open: the status line shows the
    // device in use until the port is closed.
    boxes.Clear();
    RunSettings([](TfrmPortSettings* d) {
        d->cbDevicePath->setEditText("/dev/ttyUSB5");
        d->bbOk->click();
    });
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Status(), open("600", "1/4"));
    w->CommPort.Close();
    w->UpdateStatusLine();
    // The mapping was changed while the port was open, but it shows up only after Close() and a
    // rebuild of the line.
    EXPECT_EQ(Status(), "Com3 (/dev/ttyUSB5)/600/None/1/4  Flow control: Default. Port close");
}

// A device path as the port name (a pseudo-terminal, a by-id name) is shown
// with no port name chosen and kept by OK, so the next panel opens it.
TEST_F(PortSettings, ADevicePathAsThePortNameSurvivesTheWindow) {
    // The path of a pseudo-terminal serves directly as the port name, with no mapping involved,
    // which is why the status line below shows it without parentheses.
    TPtyPair pty;
    w->CommPort.SetDeviceName(pty.SlavePath());
    w->CommPort.SetBaudRate(br1200);
    int r = RunSettings([&](TfrmPortSettings* d) {
        EXPECT_EQ(d->cbPort->currentIndex(), -1);
        EXPECT_TRUE(d->cbDevicePath->isEnabled());
        EXPECT_EQ(d->cbDevicePath->currentText(), pty.SlavePath());
        d->cbSpeed->setCurrentIndex(br19200);
        d->bbOk->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(w->CommPort.DeviceName(), pty.SlavePath());
    EXPECT_EQ(w->CommPort.BaudRate(), br19200);
    EXPECT_EQ(Status(), pty.SlavePath() + "/19200/None/1/8  Flow control: Default. Port close");
    w->CommPort.Open();
    EXPECT_TRUE(w->CommPort.Enabled());
    w->CommPort.Close();

    // Another path typed with no port name chosen becomes the port name;
    // choosing a name afterwards maps that name instead.
    RunSettings([](TfrmPortSettings* d) {
        // The blanks around the path are part of the case: OK has to trim them, or the name would
        // not match the one expected below.
        d->cbDevicePath->setEditText(" /dev/serial/by-id/usb-FTDI_X-if00-port0 ");
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.DeviceName(), "/dev/serial/by-id/usb-FTDI_X-if00-port0");
    RunSettings([](TfrmPortSettings* d) {
        EXPECT_EQ(d->cbDevicePath->currentText(), "/dev/serial/by-id/usb-FTDI_X-if00-port0");
        // Choosing Com1 replaces the typed path with the one mapped to Com1. OK then sets the name
        // to Com1, and the earlier by-id path must not end up in that mapping.
        d->cbPort->setCurrentIndex(0);
        EXPECT_EQ(d->cbDevicePath->currentText(), "/dev/ttyS0");
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.DeviceName(), "Com1");
    EXPECT_EQ(w->CommPort.PortPath("Com1"), "/dev/ttyS0");
}

// The window lists the devices of the (fake) machine by their stable names
// with a description, and Refresh finds one plugged in since.
TEST_F(PortSettings, DeviceListShowsTheDevicesAndRefreshes) {
    // The fake devices have to exist before the window opens, since its list is filled on opening.
    // A device added with a by-id name is listed under that name, others under their /dev path.
    TFakeSerialTree tree;
    tree.AddUsb("ttyUSB0", "1-2", "FTDI", "FT232R USB UART", "usb-FTDI_FT232R_A1-if00-port0");
    tree.AddBuiltIn("ttyS0", 4, "serial8250");
    w->CommPort.SetDeviceName("Com2");
    // Joins the two texts an entry holds. The box is editable, so itemText() returns the edit
    // text, which is the bare path, while the display role carries the path together with the
    // description.
    auto rows = [](QComboBox* cb) {
        QStringList l;
        for (int i = 0; i < cb->count(); ++i)
            l << cb->itemText(i) + " | " + cb->itemData(i, Qt::DisplayRole).toString();
        return l;
    };
    RunSettings([&](TfrmPortSettings* d) {
        // An ASSERT inside this lambda returns from the lambda only; the test records the failure
        // and goes on after RunSettings.
        ASSERT_NE(d->bbRefresh, nullptr);
        EXPECT_EQ(d->bbRefresh->text(), "Refresh");
        EXPECT_EQ(rows(d->cbDevicePath),
                  QStringList({"/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 | "
                               "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0  "
                               "(FTDI FT232R USB UART, /dev/ttyUSB0)",
                               "/dev/ttyS0 | /dev/ttyS0  (serial8250)"}));
        // Plugged in while the window is open, so it must not be needed until Refresh searches
        // again. It has no by-id name and lands between the other two entries, making three.
        tree.AddUsb("ttyACM0", "1-3", "Arduino (www.arduino.cc)", "Arduino Uno");
        d->cbDevicePath->setEditText("/dev/ttyS7");
        d->bbRefresh->click();
        EXPECT_EQ(d->cbDevicePath->count(), 3);
        EXPECT_EQ(d->cbDevicePath->itemText(1), "/dev/ttyACM0");
        EXPECT_EQ(d->cbDevicePath->currentText(), "/dev/ttyS7"); // what was typed stays
        // Picking an entry puts its path, not its description, in the field.
        d->cbDevicePath->setCurrentIndex(0);
        EXPECT_EQ(d->cbDevicePath->currentText(),
                  "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.DevicePath(), "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0");
    EXPECT_EQ(Status(), "Com2 (/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0)/9600/None/1/8  "
                        "Flow control: Default. Port close");
}

// The gap floor: shown and changed in the window, kept in the settings file
// beside the port mapping, read back at the next start.
TEST_F(PortSettings, GapFloorIsSetInTheWindowStoredAndRestored) {
    ASSERT_EQ(w->CommPort.GapFloorMs(), TComm::DefaultGapFloorMs);
    int r = RunSettings([](TfrmPortSettings* d) {
        // The box and its label are looked up through the form layout, so the test also proves
        // that the caption belongs to this field and not to a neighbour.
        ASSERT_NE(d->edGapFloor, nullptr);
        auto* form = d->edGapFloor->parentWidget()->findChild<QFormLayout*>();
        ASSERT_NE(form, nullptr);
        auto* label = qobject_cast<QLabel*>(form->labelForField(d->edGapFloor));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), "Gap floor (ms)");
        EXPECT_EQ(d->edGapFloor->value(), 100);
        EXPECT_EQ(d->edGapFloor->minimum(), 0);
        EXPECT_EQ(d->edGapFloor->maximum(), 10000);
        // Selecting the text first makes the typed digits replace the 100 instead of being added
        // to it. Key clicks pass through the box's own input checking, which setValue() would
        // bypass.
        d->edGapFloor->selectAll();
        QTest::keyClicks(d->edGapFloor, "250");
        d->bbOk->click();
    });
    EXPECT_EQ(r, QDialog::Accepted);
    EXPECT_EQ(w->CommPort.GapFloorMs(), 250);
    EXPECT_TRUE(boxes.boxes.empty());

    // Cancel keeps it; typing past the range stops at the top.
    RunSettings([](TfrmPortSettings* d) {
        EXPECT_EQ(d->edGapFloor->value(), 250);
        d->edGapFloor->setValue(900);
        d->BitBtn1->click();
    });
    EXPECT_EQ(w->CommPort.GapFloorMs(), 250);
    RunSettings([](TfrmPortSettings* d) {
        d->edGapFloor->selectAll();
        QTest::keyClicks(d->edGapFloor, "99999");
        EXPECT_LE(d->edGapFloor->value(), 10000);
        // Zero is a valid floor and must be stored as such, not taken for a missing value.
        d->edGapFloor->setValue(0);
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.GapFloorMs(), 0);
    // 250 differs from both the last value, 0, and the default, 100, so the restart below cannot
    // pass by falling back to either.
    w->CommPort.SetGapFloorMs(250);

    w->SaveSettings();
    TIniFile f(ini);
    ASSERT_TRUE(f.Load());
    EXPECT_EQ(f.ReadString("TfrmMain.CommPorts", "GapFloorMs", ""), "250");
    for (const QString& key : f.ReadSection("TfrmMain"))
        EXPECT_FALSE(key.contains("GapFloor", Qt::CaseInsensitive)) << key.toStdString();

    w->close();
    w = std::make_unique<TfrmMain>(ini);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->CommPort.GapFloorMs(), 250);
    RunSettings([](TfrmPortSettings* d) {
        EXPECT_EQ(d->edGapFloor->value(), 250);
        d->bbOk->click();
    });
    EXPECT_EQ(w->CommPort.GapFloorMs(), 250);
}

// One stored port section and the gap floor the window should have after reading it.
struct StoredFloor {
    const char* name;
    QByteArray section; // the port section as the file has it
    int ms;
};

class StoredGapFloor : public ::testing::TestWithParam<StoredFloor> {};

TEST_P(StoredGapFloor, ReadsBackOrKeepsTheDefault) {
    QTemporaryDir dir;
    const QString ini = dir.filePath("kelvora.INI");
    {
        QFile f(ini);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The block closes the file, and so flushes it, before the main window reads it. The speed
        // is included to show that a bad gap floor does not stop the rest of the settings from
        // loading.
        f.write("[TfrmMain]\nFormVersion=0\nCommPort_BaudRate=br19200\n\n" + GetParam().section);
    }
    ScriptedResponder boxes;
    TfrmMain w(ini);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.CommPort.GapFloorMs(), GetParam().ms);
    EXPECT_EQ(w.CommPort.BaudRate(), br19200);
    EXPECT_TRUE(boxes.boxes.empty());
    w.close();
}

// Values outside 0 to 10000 give the default of 100 and are not moved to the nearest limit: 10001
// does not become 10000, and -5 does not become 0. The Top case also shows that names match in any
// case and that blanks around the number are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredGapFloor,
    ::testing::Values(StoredFloor{"NoSection", "", 100},
                      StoredFloor{"NoKey", "[TfrmMain.CommPorts]\nCom1=/dev/ttyUSB0\n", 100},
                      StoredFloor{"Set", "[TfrmMain.CommPorts]\nCom1=/dev/ttyUSB0\nGapFloorMs=40\n",
                                  40},
                      StoredFloor{"Zero", "[TfrmMain.CommPorts]\nGapFloorMs=0\n", 0},
                      StoredFloor{"Top", "[tfrmmain.commports]\ngapfloorms= 10000 \n", 10000},
                      StoredFloor{"TooHigh", "[TfrmMain.CommPorts]\nGapFloorMs=10001\n", 100},
                      StoredFloor{"Negative", "[TfrmMain.CommPorts]\nGapFloorMs=-5\n", 100},
                      StoredFloor{"NotANumber", "[TfrmMain.CommPorts]\nGapFloorMs=fast\n", 100}),
    [](const auto& info) { return std::string(info.param.name); });

// The serial log: the port's trace, filled on the window's thread from
// transfers on another, in one batch per turn of the event loop; what came
// while it was hidden appears when it is shown. Clear empties it, Save
// writes it through the file dialog.
TEST_F(PortSettings, SerialLogShowsTheTraceClearsAndSaves) {
    TSerialLogPane* log = w->SerialLog;
    ASSERT_NE(log, nullptr);
    QAction* toggle = log->toggleViewAction();
    EXPECT_EQ(toggle->text(), "Serial &log");
    EXPECT_EQ(toggle->shortcut(), QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_L));
    EXPECT_TRUE(w->mnSettings->actions().contains(toggle));
    EXPECT_TRUE(log->isHidden());
    EXPECT_TRUE(w->CommPort.Tracing()); // hidden: the newest events are kept

    TEchoPeer peer;
    peer.Start();
    TComm& c = w->CommPort;
    c.SetGapFloorMs(0);
    c.SetDeviceName(peer.SlavePath());
    c.Open();
    c.SetTimeouts({0, 0, 2000, 0, 0});
    char buf[4];
    c.Write("a", 1);
    ASSERT_EQ(c.Read(buf, 1), 1u);
    // Two drain periods give a hidden pane every chance to fill, so an empty text shows that
    // nothing is drained while it is hidden.
    QTest::qWait(2 * TSerialLogPane::DrainMs);
    EXPECT_TRUE(log->memoLog->toPlainText().isEmpty());

    // Opened after the exchange: it is there.
    toggle->trigger();
    EXPECT_TRUE(log->isVisible());
    EXPECT_TRUE(c.Tracing());
    static const QRegularExpression stamp(QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    const QString kept = QString(log->memoLog->toPlainText()).remove(stamp);
    EXPECT_TRUE(kept.startsWith("open " + peer.SlavePath())) << kept.toStdString();
    EXPECT_TRUE(kept.endsWith("TX 61                                               a\n"
                              "RX 61                                               a"))
        << kept.toStdString();
    log->bbClear->click();
    // Counting starts after Clear, because clearing changes the text as well and would add to the
    // count.
    int repaints = 0;
    QObject::connect(log->memoLog, &QPlainTextEdit::textChanged, [&] { ++repaints; });
    std::thread worker([&] {
        for (int i = 0; i < 100; ++i) {
            c.Write("AT\r", 3);
            char echo[3];
            if (c.Read(echo, 3) != 3) ADD_FAILURE() << "no echo";
        }
    });
    // Joining blocks the window's thread, so no event loop turn can run in between. The 100 writes
    // and 100 reads pile up and arrive together, which is what makes a single repaint the right
    // expectation.
    worker.join();
    // Polls for at most about one second (100 turns of 10 ms) and stops early once the 200 lines
    // are there.
    for (int i = 0; i < 100 && log->memoLog->blockCount() < 200; ++i)
        QTest::qWait(10);
    const QStringList lines = log->memoLog->toPlainText().split('\n');
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(repaints, 1); // one batch for all of them
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d "));
    EXPECT_EQ(QString(lines[0]).remove(time),
              "TX 41 54 0D                                         AT<CR>");
    EXPECT_EQ(QString(lines[1]).remove(time),
              "RX 41 54 0D                                         AT<CR>");

    // Saved as shown, through the file dialog.
    const QString saved = dir.filePath("serial.log");
    std::vector<TFileDialogRequest> asked;
    FileDialogHandler prev = SetFileDialogHandler([&](const TFileDialogRequest& r) {
        asked.push_back(r);
        return std::optional<QString>(saved);
    });
    log->bbSave->click();
    // The handler refers to locals of this test, so the previous one is put back as soon as the
    // click returns.
    SetFileDialogHandler(prev);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].Save);
    EXPECT_TRUE(asked[0].OverwritePrompt);
    QFile f(saved);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), lines.join('\n') + "\n");

    log->bbClear->click();
    EXPECT_TRUE(log->memoLog->toPlainText().isEmpty());
    c.PurgeComm();
    c.Close();
    // An empty text already counts as one block, so the loop waits for a second one: the purge
    // line and the close line.
    for (int i = 0; i < 100 && log->memoLog->blockCount() < 2; ++i)
        QTest::qWait(10);
    EXPECT_EQ(QString(log->memoLog->toPlainText()).remove(QRegularExpression("\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ")),
              "purge\nclose");

    // Hidden again: only the newest events are kept, and shown on opening.
    toggle->trigger();
    EXPECT_TRUE(log->isHidden());
    log->bbClear->click();
    c.Open();
    c.SetTimeouts({0, 0, 2000, 0, 0});
    // Sends 50 more writes than the queue keeps. With the close coming last, the kept events are
    // NewestEvents - 1 writes and the close, so the open and the settings before them are pushed
    // out.
    const int sent = int(TCommTraceQueue::NewestEvents) + 50;
    for (int i = 0; i < sent; ++i)
        c.Write("b", 1);
    c.Close();
    QTest::qWait(2 * TSerialLogPane::DrainMs);
    EXPECT_TRUE(log->memoLog->toPlainText().isEmpty());
    toggle->trigger();
    const QStringList newest = log->memoLog->toPlainText().split('\n');
    // One line more than the queue keeps, because the first line reports the earlier events that
    // were dropped.
    ASSERT_EQ(newest.size(), int(TCommTraceQueue::NewestEvents) + 1);
    // open, settings, modem lines and the first writes went
    EXPECT_TRUE(newest.front().startsWith("(") && newest.front().contains("earlier events"))
        << newest.front().toStdString();
    EXPECT_EQ(QString(newest[1]).remove(stamp), "TX 62                                               b");
    EXPECT_EQ(QString(newest.back()).remove(stamp), "close");
    EXPECT_TRUE(boxes.boxes.empty());
}
