/*
 * Moves the main window's state between the form and the contents of a TIniFile. Properties lists
 * each stored value as a key with a getter and a setter, and both RestoreSettings and SaveSettings
 * walk that list, so a property added there is read and written alike. A setter that refuses its
 * text throws before it touches the form, and the restore goes on with the next key. Window
 * placement, recent files and port settings are handled beside the list. Neither function calls
 * Load or Save itself: the caller has to read the file before restoring and write it after saving.
 */
#include "shell/FormStorage.h"

#include "common/Exceptions.h"
#include "common/SysUtils.h"
#include "image/ui/ComboDigEdit.h"
#include "ini/IniFile.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"

#include <QGuiApplication>
#include <QScreen>
#include <QSplitter>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <vector>

namespace {

const QString Section = QStringLiteral("TfrmMain");
const QString MRUSection = QStringLiteral("TfrmMain.MRUManager");
// The device path of each port name, "Com1=/dev/ttyS0", and the gap floor
// of the reads, "GapFloorMs=100": the port's settings that the section
// "TfrmMain" has no key for.
const QString CommPortsSection = QStringLiteral("TfrmMain.CommPorts");
const QString GapFloorKey = QStringLiteral("GapFloorMs");

struct NamedColor {
    const char* name;
    uint32_t bgr; // stored as the value's $00BBGGRR
};
// Blue is the high byte and red the low one, so clRed is 0x0000FF and clNavy 0x800000.
const NamedColor NamedColors[] = {
    {"clBlack", 0x000000},  {"clMaroon", 0x000080}, {"clGreen", 0x008000}, {"clOlive", 0x008080},
    {"clNavy", 0x800000},   {"clPurple", 0x800080}, {"clTeal", 0x808000},  {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0}, {"clRed", 0x0000FF},    {"clLime", 0x00FF00},  {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},   {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00}, {"clWhite", 0xFFFFFF},
};

// System colours follow the desktop palette.
struct SystemColor {
    const char* name;
    QPalette::ColorRole role;
};
// The order matters when two roles share a colour: ColorToString returns the first match, so
// clWindow goes before clBtnFace.
const SystemColor SystemColors[] = {
    {"clWindow", QPalette::Base},
    {"clBtnFace", QPalette::Button},
    {"clWindowText", QPalette::Text},
};

// Without a widget the application's palette decides what the system colours are.
QPalette PaletteOf(const QWidget* w) { return w ? w->palette() : QGuiApplication::palette(); }

[[noreturn]] void Bad(const QString& value) {
    throw EConvertError(QStringLiteral("Invalid property value '%1'").arg(value));
}

// A number out of range is taken as the nearest one in range; only a text
// that is no number is refused (and the value keeps its default).
int ToInt(const QString& s, int lo, int hi) {
    const auto v = TryStrToInt(s.trimmed());
    if (!v) Bad(s);
    return std::clamp(*v, lo, hi);
}

// Returns the position in the list, ignoring case and outer blanks. Callers cast it straight to an
// enum, and the getters index the same list with the enum's value, so each list has to keep the
// order of its enum.
int IdentIndex(const QString& s, const QStringList& idents) {
    for (int i = 0; i < idents.size(); ++i)
        if (idents[i].compare(s.trimmed(), Qt::CaseInsensitive) == 0) return i;
    Bad(s);
}

const QStringList& DataSizeIdents() {
    static const QStringList l{"dsByte", "dsWord"};
    return l;
}
const QStringList& ViewModeIdents() {
    static const QStringList l{"vmHEX", "vmBIN", "vmDEC", "vmASCII"};
    return l;
}
const QStringList& PitchIdents() {
    static const QStringList l{"fpDefault", "fpVariable", "fpFixed"};
    return l;
}

// One stored property: its key, how to write it and how to read it back.
struct Prop {
    // The closures hold pointers and references to the live form, so a Prop must not outlive it.
    QString key;
    std::function<QString()> get;
    std::function<void(const QString&)> set;
};

void AddGridProps(std::vector<Prop>& props, THexGrid* g, const QString& name) {
    // The grid's name is the prefix: "HexGrid_Code" gives keys such as "HexGrid_Code_DataSize" and
    // "HexGrid_Code_FontSize".
    const QString k = name + QLatin1Char('_');
    props.push_back({k + "Color", [g] { return ColorToString(g->Color(), g); },
                     [g](const QString& v) { g->SetColor(StringToColor(v, g)); }});
    props.push_back({k + "DataSize", [g] { return DataSizeIdents()[g->DataSize()]; },
                     [g](const QString& v) { g->SetDataSize(TDataSize(IdentIndex(v, DataSizeIdents()))); }});
    props.push_back({k + "DefaultColWidth", [g] { return QString::number(g->DefaultColWidth()); },
                     [g](const QString& v) { g->SetDefaultColWidth(ToInt(v, 0, 10000)); }});
    props.push_back({k + "DefaultRowHeight", [g] { return QString::number(g->DefaultRowHeight()); },
                     [g](const QString& v) { g->SetDefaultRowHeight(ToInt(v, 1, 10000)); }});
    props.push_back({k + "FixColWidth", [g] { return QString::number(g->FixColWidth()); },
                     [g](const QString& v) { g->SetFixColWidth(ToInt(v, 0, 10000)); }});
    props.push_back({k + "FixedColor", [g] { return ColorToString(g->FixedColor(), g); },
                     [g](const QString& v) { g->SetFixedColor(StringToColor(v, g)); }});
    // The font: one key per attribute.
    const QString f = k + "Font";
    // The same text is written each time and ignored on reading, so whatever charset a file names
    // does no harm to the restore.
    props.push_back({f + "Charset", [] { return QStringLiteral("DEFAULT_CHARSET"); }, [](const QString&) {}});
    props.push_back({f + "Color", [g] { return ColorToString(g->palette().color(QPalette::Text), g); },
                     [g](const QString& v) {
                         const QColor c = StringToColor(v, g);
                         // the desktop's text colour stays the desktop's, whatever it becomes
                         if (c == g->palette().color(QPalette::Text)) return;
                         // A role set here stops following the application's palette for this
                         // widget, hence the early return for an equal colour.
                         QPalette p = g->palette();
                         p.setColor(QPalette::Text, c);
                         g->setPalette(p);
                     }});
    props.push_back({f + "Height",
                     [g] {
                         const QFont& fo = g->Font();
                         // A font sized in points reports no pixel size, so it is converted at 96
                         // pixels to 72 points: 10 points give 13 pixels, stored as "-13".
                         const int px = fo.pixelSize() > 0 ? fo.pixelSize() : qRound(fo.pointSizeF() * 96.0 / 72.0);
                         return QString::number(-px);
                     },
                     [](const QString& v) { ToInt(v, -1000, 1000); }}); // Size below is the one applied
    props.push_back({f + "Name", [g] { return g->Font().family(); },
                     [g](const QString& v) {
                         if (v.trimmed().isEmpty()) Bad(v);
                         // Each font setter takes the current font, changes its own attribute and
                         // puts the font back, so the keys do not undo one another.
                         QFont fo = g->Font();
                         fo.setFamily(v.trimmed());
                         g->SetFont(fo);
                     }});
    props.push_back({f + "Pitch",
                     [g] {
                         const QFont& fo = g->Font();
                         // Only fixed or not fixed is known here: "fpVariable" is accepted on
                         // reading but goes back out as "fpDefault".
                         return PitchIdents()[fo.fixedPitch() ? 2 : 0];
                     },
                     [g](const QString& v) {
                         QFont fo = g->Font();
                         fo.setFixedPitch(IdentIndex(v, PitchIdents()) == 2);
                         g->SetFont(fo);
                     }});
    props.push_back({f + "Size",
                     [g] {
                         const QFont& fo = g->Font();
                         // The reverse of the conversion for Height: a font set to 13 pixels is
                         // stored as 10 points.
                         return QString::number(fo.pointSize() > 0 ? fo.pointSize()
                                                                   : qRound(fo.pixelSize() * 72.0 / 96.0));
                     },
                     [g](const QString& v) {
                         QFont fo = g->Font();
                         fo.setPointSize(ToInt(v, 1, 200));
                         g->SetFont(fo);
                     }});
    props.push_back({f + "Style", [g] { return FontStyleToString(g->Font()); },
                     [g](const QString& v) {
                         QString s = v.trimmed();
                         if (!s.startsWith('[') || !s.endsWith(']')) Bad(v);
                         QFont fo = g->Font();
                         // The stored set replaces the old style, so all four start cleared; "[]"
                         // gives a plain font. The names are matched with their case, and an
                         // unknown one refuses the whole value, since the grid gets the font only
                         // after the loop.
                         fo.setBold(false);
                         fo.setItalic(false);
                         fo.setUnderline(false);
                         fo.setStrikeOut(false);
                         for (const QString& part : s.mid(1, s.size() - 2).split(',', Qt::SkipEmptyParts)) {
                             const QString p = part.trimmed();
                             if (p == "fsBold") fo.setBold(true);
                             else if (p == "fsItalic") fo.setItalic(true);
                             else if (p == "fsUnderline") fo.setUnderline(true);
                             else if (p == "fsStrikeOut") fo.setStrikeOut(true);
                             else Bad(v);
                         }
                         g->SetFont(fo);
                     }});
    props.push_back({k + "GridColCount", [g] { return QString::number(g->GridColCount()); },
                     [g](const QString& v) { g->SetGridColCount(ToInt(v, 1, 256)); }});
    props.push_back({k + "Options", [g] { return GridOptionsToString(g->Options()); },
                     [g](const QString& v) {
                         TGridOptions o = 0;
                         // Parsed into a local first, so a refused text leaves the grid's options
                         // alone.
                         if (!GridOptionsFromString(v, o)) Bad(v);
                         g->SetOptions(o);
                     }});
    props.push_back({k + "ViewMode", [g] { return ViewModeIdents()[g->ViewMode()]; },
                     [g](const QString& v) { g->SetViewMode(TViewMode(IdentIndex(v, ViewModeIdents()))); }});
}

std::vector<Prop> Properties(TfrmMain& m) {
    std::vector<Prop> props;
    props.push_back({"OpenDialog_FileName", [&m] { return m.OpenDialogFileName; },
                     [&m](const QString& v) { m.OpenDialogFileName = v; }});
    props.push_back({"SaveDialog_FileName", [&m] { return m.SaveDialogFileName; },
                     [&m](const QString& v) { m.SaveDialogFileName = v; }});
    // A reference to the form's own member: the closures that capture it stay valid after this
    // function returns.
    TComm& c = m.CommPort;
    props.push_back({"CommPort_BaudRate", [&c] { return BaudRateIdents()[c.BaudRate()]; },
                     [&c](const QString& v) { c.SetBaudRate(TBaudrate(IdentIndex(v, BaudRateIdents()))); }});
    props.push_back({"CommPort_Databits", [&c] { return DataBitsIdents()[c.Databits()]; },
                     [&c](const QString& v) { c.SetDatabits(TDatabits(IdentIndex(v, DataBitsIdents()))); }});
    props.push_back({"CommPort_DeviceName", [&c] { return c.DeviceName(); },
                     [&c](const QString& v) { c.SetDeviceName(v); }});
    props.push_back({"CommPort_FlowControl", [&c] { return FlowControlIdents()[c.FlowControl()]; },
                     [&c](const QString& v) {
                         c.SetFlowControl(TFlowControl(IdentIndex(v, FlowControlIdents())));
                     }});
    props.push_back({"CommPort_Parity", [&c] { return ParityIdents()[c.Parity()]; },
                     [&c](const QString& v) { c.SetParity(TParity(IdentIndex(v, ParityIdents()))); }});
    props.push_back({"CommPort_Stopbits", [&c] { return StopBitsIdents()[c.Stopbits()]; },
                     [&c](const QString& v) { c.SetStopbits(TStopbits(IdentIndex(v, StopBitsIdents()))); }});
    props.push_back({"Panel1_Width", [&m] { return QString::number(m.Splitter1->sizes().value(0)); },
                     [&m](const QString& v) {
                         const int w = ToInt(v, 0, 100000);
                         QList<int> s = m.Splitter1->sizes();
                         // The two panes keep their sum: with 800 in all, a stored 300 gives 300
                         // and 500. The second pane is never asked to be less than 1, even when
                         // the stored width exceeds the sum.
                         const int total = s.value(0) + s.value(1);
                         m.Splitter1->setSizes({w, std::max(total - w, 1)});
                     }});
    AddGridProps(props, m.HexGrid_Code, "HexGrid_Code");
    AddGridProps(props, m.HexGrid_EE, "HexGrid_EE");
    return props;
}

QString RectText(const QRect& r) {
    // The stored right and bottom lie one past the last pixel, while QRect's are the last pixel
    // itself. An 800 x 600 window at 100,50 gives "100,50,900,650"; ParseRect takes the 1 off
    // again.
    return QStringLiteral("%1,%2,%3,%4").arg(r.left()).arg(r.top()).arg(r.right() + 1).arg(r.bottom() + 1);
}

// r is written only on success, so a caller can try one text after another with the same
// rectangle.
bool ParseRect(const QString& s, QRect& r) {
    const QStringList parts = s.split(',');
    if (parts.size() != 4) return false;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        const auto x = TryStrToInt(parts[i].trimmed());
        if (!x) return false;
        v[i] = *x;
    }
    // Refuses a rectangle without width or height, such as "-1,-1,-1,-1".
    if (v[2] <= v[0] || v[3] <= v[1]) return false;
    r = QRect(QPoint(v[0], v[1]), QPoint(v[2] - 1, v[3] - 1));
    return true;
}

QString ScreenSuffix(const QWidget& w) {
    const QScreen* s = w.screen() ? w.screen() : QGuiApplication::primaryScreen();
    const QSize sz = s ? s->size() : QSize(0, 0);
    // Gives "(1920x1080)" for a screen of that size, so a position can be stored per screen size;
    // without a screen it is "(0x0)".
    return QStringLiteral("(%1x%2)").arg(sz.width()).arg(sz.height());
}

// The screen that holds most of r, and r moved (and shrunk where needed)
// to lie wholly in its free area.
void PlaceOnScreen(QWidget& m, const QRect& r) {
    const QScreen* best = nullptr;
    // Below any real area, so the first screen is taken even with no overlap; on a tie the earlier
    // screen stays.
    qint64 bestArea = -1;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect i = s->availableGeometry().intersected(r);
        const qint64 area = i.isEmpty() ? 0 : qint64(i.width()) * i.height();
        if (area > bestArea) best = s, bestArea = area;
    }
    // No screen shows any part of r: the primary one is used.
    if (bestArea <= 0) best = QGuiApplication::primaryScreen();
    const QRect avail = best ? best->availableGeometry() : QRect();
    if (avail.isEmpty()) {
        // No usable screen area to fit into, so only the size is applied.
        m.resize(r.size());
        return;
    }
    // the frame around the client area, once a window manager has drawn one
    const QSize frame = m.frameGeometry().size() - m.geometry().size();
    // the layout's own minimum wins: the window cannot be made smaller
    const QSize size = r.size().boundedTo(avail.size() - frame).expandedTo(m.minimumSizeHint());
    // On a screen from 0 to 1919, a window 800 wide with no frame may start at 1120 at most, so a
    // stored left of 1500 becomes 1120. The inner max keeps the upper limit from falling below the
    // lower one, which std::clamp does not allow, when the window is wider than the screen.
    const int x = std::clamp(r.left(), avail.left(), std::max(avail.left(), avail.right() + 1 - size.width() - frame.width()));
    const int y = std::clamp(r.top(), avail.top(), std::max(avail.top(), avail.bottom() + 1 - size.height() - frame.height()));
    m.resize(size);
    m.move(x, y);
}

void RestorePlacement(TfrmMain& m, TIniFile& ini) {
    const QString suffix = ScreenSuffix(m);
    QRect r;
    // The position stored for this screen size goes first; the plain key is the fallback.
    const bool have = ParseRect(ini.ReadString(Section, "NormPos" + suffix, QString()), r) ||
                      ParseRect(ini.ReadString(Section, "NormPos", QString()), r);
    // Stored for another screen, another scale, or none: moved onto a
    // screen, the first start's size too.
    PlaceOnScreen(m, have ? r : m.geometry());
    // Maximized only after the normal size and place are set, so that un-maximizing has them to
    // return to. A window saved as minimized, ShowCmd 2, comes back in its normal state.
    if (ini.ReadInteger(Section, "ShowCmd", 1) == 3) m.setWindowState(m.windowState() | Qt::WindowMaximized);
}

void SavePlacement(TfrmMain& m, TIniFile& ini) {
    const QString suffix = ScreenSuffix(m);
    // The current geometry of a maximized or minimized window is not the one to come back to, so
    // the normal one is asked for; the next line falls back to the current geometry if that is not
    // valid.
    const QRect normal = m.isMaximized() || m.isMinimized() ? m.normalGeometry() : m.geometry();
    const QString norm = RectText(normal.isValid() ? normal : m.geometry());
    // RestorePlacement reads back ShowCmd and the two NormPos keys; the other keys here are
    // written only.
    ini.WriteInteger(Section, "Flags", 0);
    ini.WriteInteger(Section, "ShowCmd", m.isMaximized() ? 3 : m.isMinimized() ? 2 : 1);
    ini.WriteInteger(Section, "PixelsPerInch", m.logicalDpiY());
    ini.WriteString(Section, "MinMaxPos", "-1,-1,-1,-1");
    ini.WriteString(Section, "MinMaxPos" + suffix, "-1,-1,-1,-1");
    ini.WriteString(Section, "NormPos", norm);
    ini.WriteString(Section, "NormPos" + suffix, norm);
    ini.WriteInteger(Section, "Visible", m.isVisible() ? 1 : 0);
}

} // namespace

QString ColorToString(const QColor& c, const QWidget* context) {
    const QPalette pal = PaletteOf(context);
    // System colours are tried before fixed names: where the window background is white, white is
    // stored as "clWindow" and later follows the desktop instead of staying white.
    for (const SystemColor& sc : SystemColors)
        if (pal.color(sc.role) == c) return QString::fromLatin1(sc.name);
    const uint32_t bgr = uint32_t(c.blue()) << 16 | uint32_t(c.green()) << 8 | uint32_t(c.red());
    for (const NamedColor& nc : NamedColors)
        if (nc.bgr == bgr) return QString::fromLatin1(nc.name);
    // Red 0x12, green 0x34 and blue 0x56 give "$00563412".
    return QStringLiteral("$") + IntToHex(bgr, 8);
}

QColor StringToColor(const QString& s, const QWidget* context) {
    const QString t = s.trimmed();
    const QPalette pal = PaletteOf(context);
    for (const SystemColor& sc : SystemColors)
        if (t.compare(QLatin1String(sc.name), Qt::CaseInsensitive) == 0) return pal.color(sc.role);
    for (const NamedColor& nc : NamedColors)
        if (t.compare(QLatin1String(nc.name), Qt::CaseInsensitive) == 0)
            return QColor(nc.bgr & 0xFF, (nc.bgr >> 8) & 0xFF, (nc.bgr >> 16) & 0xFF);
    const auto v = TryStrToInt(t);
    // The top byte has to be 0, which refuses negative numbers as well as values above $00FFFFFF.
    if (!v || (*v >> 24) != 0) Bad(s); // system colour indexes have no meaning here
    return QColor(*v & 0xFF, (*v >> 8) & 0xFF, (*v >> 16) & 0xFF);
}

QString FontStyleToString(const QFont& f) {
    QStringList parts;
    if (f.bold()) parts << "fsBold";
    if (f.italic()) parts << "fsItalic";
    if (f.underline()) parts << "fsUnderline";
    if (f.strikeOut()) parts << "fsStrikeOut";
    // No attribute at all gives "[]", which the FontStyle setter reads back as a plain font.
    return QLatin1Char('[') + parts.join(',') + QLatin1Char(']');
}

void RestoreSettings(TfrmMain& m, TIniFile& ini) {
    // Placement does not depend on FormVersion, so it is restored even when the properties below
    // are skipped.
    RestorePlacement(m, ini);
    const auto version = TryStrToInt(ini.ReadString(Section, "FormVersion", "0").trimmed());
    // A file without the key counts as version 0 and is read. A negative version or a text that is
    // no number skips the properties, but not the recent files and port settings.
    if (version && *version >= 0) {
        // A bad value keeps its own default, silently; it never stops the
        // values after it, which the next exit would otherwise overwrite.
        for (const Prop& p : Properties(m)) {
            // A missing key must not reach the setter as an empty text; a key stored empty does
            // reach it, so an empty file name is restored as such.
            if (!ini.ValueExists(Section, p.key)) continue;
            try {
                p.set(ini.ReadString(Section, p.key, QString()));
            } catch (const Exception&) {
            }
        }
    }
    m.MRUManager->LoadFromIni(ini, MRUSection);
    for (const QString& name : TComm::PortNames()) {
        const QString path = ini.ReadString(CommPortsSection, name, QString()).trimmed();
        // An empty path is no setting: the port keeps the path it has.
        if (!path.isEmpty()) m.CommPort.SetPortPath(name, path);
    }
    // Missing, or not a number in range: the default stays.
    bool ok = false;
    const int ms = ini.ReadString(CommPortsSection, GapFloorKey, QString()).trimmed().toInt(&ok);
    // ok has to be tested because toInt gives 0 on failure, which would pass the range test.
    // Unlike the properties, a number out of range is ignored here, not moved to the nearest
    // limit.
    if (ok && ms >= 0 && ms <= TComm::MaxGapFloorMs) m.CommPort.SetGapFloorMs(ms);
}

void SaveSettings(TfrmMain& m, TIniFile& ini) {
    // Starting afresh drops keys that are no longer written. The section is then added anew, which
    // puts it after the sections already there.
    ini.EraseSection(Section);
    ini.WriteInteger(Section, "FormVersion", 0);
    SavePlacement(m, ini);
    for (const Prop& p : Properties(m)) ini.WriteString(Section, p.key, p.get());
    m.MRUManager->SaveToIni(ini, MRUSection);
    // This section is not erased first, so other keys in it stay, and existing ones are updated in
    // place.
    for (const QString& name : TComm::PortNames())
        ini.WriteString(CommPortsSection, name, m.CommPort.PortPath(name));
    ini.WriteInteger(CommPortsSection, GapFloorKey, m.CommPort.GapFloorMs());
}
