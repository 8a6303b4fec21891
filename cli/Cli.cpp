/*
 * Runs one command line from argument list to exit status: ParseOptions turns the arguments into a
 * TOptions, and CliMain hands that to the code for one command. Convert and Crc work on files
 * alone, while ChipOperation checks the options, builds the images, sets up the port, and gives a
 * TCliHost the chip work as a closure to run. Wrong usage is thrown as EUsage from any depth and
 * becomes the usage status in CliMain; other failures end as ceFailed. Results go to the output
 * stream, while messages go to the error stream, so that output can be piped. CliStop reaches the
 * running operation through the one shared pointer, activeHost.
 */
#include "cli/Cli.h"

#include "files/ImageFile.h"
#include "cli/CliHost.h"
#include "common/Exceptions.h"
#include "common/FileName.h"
#include "common/SysUtils.h"
#include "device/SerialDevices.h"
#include "device/at90s2313/AT90S2313Programmer.h"
#include "device/dallas/DallasLoader.h"
#include "device/philips/Philips89Loader.h"
#include "files/RUtilites.h"
#include "ini/IniFile.h"
#include "tools/CRC.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <unistd.h>

namespace {

// Longer arguments are no file name, port or number anyone types.
constexpr qsizetype MaxArgument = 4096;
// Checked with MaxArgument at the start of ParseOptions, before an argument is looked at.
constexpr int MaxArguments = 64;

// A usage error: exit status 2.
struct EUsage {
    // The bare message; CliMain puts the program's name in front and the hint to --help after it.
    QString Text;
};
// Being noreturn, it may end a function that returns a value, as ParseName and ParsePhilipsType
// do.
[[noreturn]] void Usage(const QString& text) {
    throw EUsage{text};
}

// Set by ChipOperation just before its host runs and cleared when Run returns, because the host is
// a local there. Atomic, since CliStop reads it while the run is under way.
std::atomic<TCliHost*> activeHost{nullptr};

// The order counts: ChipOf adds 1 to a position in its list of names, and onlyFor in ParseOptions
// uses the value as an index.
enum TChip { chNone, chPhilips, chDallas, chAT90S2313 };

// How long a Philips block erase may take without --timeout: far beyond
// what a chip needs, but a script still ends.
constexpr uint32_t PhilipsEraseLimitMs = 60000;

// What the arguments said, hardly interpreted. An empty optional means that the option was not
// given, which lets a stored setting or a default stand and is different from an option given with
// a low value or "none".
struct TOptions {
    TChip Chip = chNone;
    QString Port;
    std::optional<TBaudrate> Baud;
    std::optional<TDatabits> Databits;
    std::optional<TParity> Parity;
    std::optional<TStopbits> Stopbits;
    std::optional<int> GapFloorMs;
    // Both ends are included. The addresses count elements, so for the AT90S2313 and for crc
    // --word one step is two bytes.
    std::optional<std::pair<int64_t, int64_t>> Range;
    // The buffer address that goes with the range's first chip address; without it the two are
    // equal.
    std::optional<int64_t> BufferFrom;
    TDifferenceAnswer OnDifference = TDifferenceAnswer::Ask;
    TRefusalAnswer OnRefusal = TRefusalAnswer::Ask;
    bool NoProgress = false;
    // 0 means that no --timeout was given; a Philips erase then gets PhilipsEraseLimitMs.
    int TimeoutMs = 0;
    QString Settings;
    bool Trace = false; // the line's trace on stderr
    QString LogFile;    // and into this file
    // Philips
    int Type = -1;
    // Kept as text, because TPhilips89Loader::CheckInputs judges it as it would the panel's field.
    QString Osc = QStringLiteral("0B");
    std::optional<QString> Status;
    // Position in L1 to L4, so L1 is 0.
    std::optional<int> Security;
    // Dallas
    std::optional<QString> Mcon;
    // Flags of the Dallas loader. The AT90S2313's --lock has a value and goes to LockBits instead.
    bool Lock = false, Unlock = false;
    // AT90S2313
    std::optional<TAT90S2313Config> Fuse, LockBits;
    // Empty when not given; ChipOperation takes that as "leave the EEPROM out".
    QString EEPROMFile;
    // convert, crc
    std::optional<TImageFormat> Format; // of FILE, or IN, whatever its name
    // A byte address for convert. A HEX input can only be extended downwards by it, a binary one
    // is simply placed there.
    std::optional<int64_t> Base;
    QString Model;
    bool Word = false;
    // Words[0] is the command, so operands count from 1. --help, --version and --list-ports
    // replace the whole list.
    QStringList Words; // the command and its operands
};

// 1..8 hexadecimal digits, "0x" or "$" in front allowed, as the fields take them.
int64_t ParseHex(const QString& option, const QString& text, int64_t max) {
    // Returns a value from 0 to max or throws EUsage, so callers need no check of their own.
    QString t = text.trimmed();
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        t = t.mid(2);
    else if (t.startsWith(QLatin1Char('$')))
        t = t.mid(1);
    // Eight digits at most keep the value within 32 bits. The loop also turns away what
    // toULongLong itself would take, such as a sign or a second "0x".
    bool ok = !t.isEmpty() && t.size() <= 8;
    for (QChar c : t)
        ok = ok &&
             (c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')));
    // The conversion sets ok again: isDigit accepts digits of other scripts, which fail here.
    const int64_t v = ok ? int64_t(t.toULongLong(&ok, 16)) : -1;
    if (!ok)
        Usage(option + QStringLiteral(": '") + text +
              QStringLiteral("' is not a hexadecimal number"));
    // With a max of FF, "1FF" is refused here. The int64_t keeps FFFFFFFF positive, so the
    // comparison holds for the largest input too.
    if (v > max)
        Usage(option + QStringLiteral(": ") + IntToHex(uint32_t(v), 1) +
              QStringLiteral(" is above the highest value, ") + IntToHex(uint32_t(max), 1));
    return v;
}

// "0-7FF" gives 0 and 7FF. "0-1-2" has three parts and is refused, and a missing end, as in "5-",
// fails in ParseHex as an empty number. The order of the two ends is not looked at here.
std::pair<int64_t, int64_t> ParseRange(const QString& option, const QString& text, int64_t max) {
    const QStringList parts = text.split(QLatin1Char('-'));
    if (parts.size() != 2)
        Usage(option + QStringLiteral(": '") + text + QStringLiteral("' is not FROM-TO"));
    return {ParseHex(option, parts[0], max), ParseHex(option, parts[1], max)};
}

// Turns a name into the enum value at the same position, ignoring case. The list must therefore
// keep the order of the enum's values, without gaps.
template <class E>
E ParseName(const QString& option, const QString& text, const QStringList& names) {
    for (int i = 0; i < names.size(); ++i)
        if (names[i].compare(text, Qt::CaseInsensitive) == 0) return E(i);
    Usage(option + QStringLiteral(": '") + text + QStringLiteral("' is not one of ") +
          names.join(QStringLiteral(", ")));
}

// The zero-based position; callers add 1 where the enum's first value is no choice on the command
// line.
int ParseChoice(const QString& option, const QString& text, const QStringList& choices) {
    return ParseName<int>(option, text, choices);
}

// A list of bit names, or "none".
std::vector<bool> ParseBits(const QString& option, const QString& text, const QStringList& names) {
    // One entry for each name, in the order of names; callers pick the bits out by that position.
    std::vector<bool> on(size_t(names.size()), false);
    // "none" still leaves the caller with a value, so the bits are written, all off. Leaving the
    // option out writes nothing.
    if (text.compare(QLatin1String("none"), Qt::CaseInsensitive) == 0) return on;
    // "1,2" switches both on. An empty part matches no name, so "1,,2" and an empty text are usage
    // errors.
    for (const QString& part : text.split(QLatin1Char(','))) {
        const int i = ParseChoice(option, part.trimmed(), names);
        on[size_t(i)] = true;
    }
    return on;
}

// Gives the position in Chips(), which FamilyOf and CheckInputs take as the type. Case, a leading
// P and the final "+" may be left out, and so may "89C51": "rd" becomes "RD+" and would find a
// chip named "89C51RD+".
int ParsePhilipsType(const QString& text) {
    const auto& chips = TPhilips89Loader::Chips();
    QString t = text.toUpper();
    if (t.startsWith(QLatin1Char('P'))) t = t.mid(1);
    if (!t.endsWith(QLatin1Char('+'))) t += QLatin1Char('+');
    for (int i = 0; i < int(chips.size()); ++i) {
        const QString name = QString::fromLatin1(chips[size_t(i)].Name);
        if (t == name || QStringLiteral("89C51") + t == name) return i;
    }
    // Reached when nothing matched; the message lists the names from the same table the search
    // used.
    QStringList names;
    for (const TPhilipsChip& c : chips)
        names << QString::fromLatin1(c.Name);
    Usage(QStringLiteral("--type: '") + text + QStringLiteral("' is not one of ") +
          names.join(QStringLiteral(", ")));
}

// The added 1 steps over chNone: "dallas" is at position 1 and becomes 2, chDallas.
TChip ChipOf(const QString& text) {
    static const QStringList names{"philips", "dallas", "at90s2313"};
    return TChip(ParseChoice(QStringLiteral("--chip"), text, names) + 1);
}

// The options that take a value. --lock takes one for the AT90S2313 only.
bool TakesValue(const QString& name, TChip chip) {
    static const QStringList valued{
        "--chip",   "--port",        "--baud",          "--databits",   "--parity", "--stopbits",
        "--range",  "--buffer-from", "--on-difference", "--on-refusal", "--type",   "--osc",
        "--status", "--security",    "--mcon",          "--fuse",       "--eeprom", "--model",
        "--base",   "--settings",    "--timeout",       "--gap-floor",  "--format",
        "--log"};
    // This is why the chip must be known before the options are read: the same word either
    // swallows the next argument or stands alone.
    if (name == QLatin1String("--lock")) return chip == chAT90S2313;
    return valued.contains(name);
}

// Goes over the arguments twice: first for --chip, then for everything. An option bound to a chip
// may therefore stand before --chip. Values that need the file or the chip's size are checked
// later, by the command.
TOptions ParseOptions(const QStringList& args) {
    if (args.size() > MaxArguments) Usage(QStringLiteral("too many arguments"));
    for (const QString& a : args)
        if (a.size() > MaxArgument) Usage(QStringLiteral("an argument is too long"));

    // The chip first: it decides what --lock takes.
    TOptions o;
    for (int i = 0; i < args.size(); ++i) {
        // What follows "--" is operands, even if it reads "--chip".
        if (args[i] == QLatin1String("--")) break;
        // 7 is the length of "--chip=". If the option is repeated, the last one counts.
        if (args[i].startsWith(QLatin1String("--chip=")))
            o.Chip = ChipOf(args[i].mid(7));
        else if (args[i] == QLatin1String("--chip") && i + 1 < args.size())
            o.Chip = ChipOf(args[i + 1]);
    }

    // Refuses an option of another family, or one given without --chip. The empty first name keeps
    // the list in step with TChip.
    auto onlyFor = [&o](const QString& name, TChip chip) {
        static const char* const families[] = {"", "philips", "dallas", "at90s2313"};
        if (o.Chip != chip)
            Usage(name + QStringLiteral(" is an option of --chip ") +
                  QString::fromLatin1(families[chip]));
    };
    bool optionsEnd = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // A lone "-" is an operand, since it stands for standard input or output.
        if (optionsEnd || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            o.Words << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            optionsEnd = true;
            continue;
        }
        QString name = a, value;
        bool hasValue = false;
        // "--base=100" is split at 6 into "--base" and "100". The test for more than 2 asks for a
        // name after the dashes, so "--=x" stays whole and ends as an unknown option. Options with
        // one dash are not split.
        if (const qsizetype eq = a.indexOf(QLatin1Char('='));
            eq > 2 && a.startsWith(QLatin1String("--"))) {
            name = a.left(eq);
            value = a.mid(eq + 1);
            hasValue = true;
        }
        if (TakesValue(name, o.Chip)) {
            if (!hasValue) {
                if (i + 1 >= args.size()) Usage(name + QStringLiteral(" needs a value"));
                // The next argument is taken whatever it looks like, even with a dash in front,
                // and i moves on so that it isn't read again as an option.
                value = args[++i];
            }
        } else if (hasValue) {
            // Without this the text after "=" would be dropped silently, as in "--word=no".
            Usage(name + QStringLiteral(" takes no value"));
        }

        // Returns at once, so the arguments after it are not judged. An error in front of it is
        // still reported.
        if (name == QLatin1String("--help") || name == QLatin1String("-h")) {
            o.Words = QStringList{QStringLiteral("help")};
            return o;
        } else if (name == QLatin1String("--version")) {
            o.Words = QStringList{QStringLiteral("version")};
            return o;
        } else if (name == QLatin1String("--chip")) {
            // taken above
        } else if (name == QLatin1String("--port")) {
            if (value.isEmpty()) Usage(QStringLiteral("--port needs a device"));
            o.Port = value;
        } else if (name == QLatin1String("--baud")) {
            o.Baud = ParseName<TBaudrate>(name, value, BaudRateNames());
        } else if (name == QLatin1String("--databits")) {
            o.Databits = ParseName<TDatabits>(name, value, DataBitsNames());
        } else if (name == QLatin1String("--parity")) {
            o.Parity = ParseName<TParity>(name, value, ParityNames());
        } else if (name == QLatin1String("--stopbits")) {
            o.Stopbits = ParseName<TStopbits>(name, value, StopBitsNames());
        } else if (name == QLatin1String("--range")) {
            // The full 32 bits, because crc ranges follow the file's addresses. ChipOperation
            // applies the chip's own limits.
            o.Range = ParseRange(name, value, 0xFFFFFFFF);
        } else if (name == QLatin1String("--buffer-from")) {
            o.BufferFrom = ParseHex(name, value, 65535);
        } else if (name == QLatin1String("--on-difference")) {
            // The added 1 skips the enum's first value: "abort" is position 0 and becomes 1.
            // --on-refusal below works the same way, so both lists must follow their enums.
            o.OnDifference = TDifferenceAnswer(1 + ParseChoice(name, value, {"abort", "ignore"}));
        } else if (name == QLatin1String("--on-refusal")) {
            o.OnRefusal =
                TRefusalAnswer(1 + ParseChoice(name, value, {"repeat", "ignore", "cancel"}));
        } else if (name == QLatin1String("--no-progress")) {
            o.NoProgress = true;
        } else if (name == QLatin1String("--timeout")) {
            bool ok = false;
            const int seconds = value.toInt(&ok);
            if (!ok || seconds < 1 || seconds > 86400)
                Usage(QStringLiteral("--timeout: '") + value +
                      QStringLiteral("' is not a number of seconds from 1 to 86400"));
            // At most 86400 * 1000 = 86,400,000, which fits an int.
            o.TimeoutMs = seconds * 1000;
        } else if (name == QLatin1String("--gap-floor")) {
            bool ok = false;
            const int ms = value.toInt(&ok);
            // 0 is allowed here, unlike for --timeout. The same limits apply to the stored setting
            // in SetUpPort.
            if (!ok || ms < 0 || ms > TComm::MaxGapFloorMs)
                Usage(QStringLiteral("--gap-floor: '") + value +
                      QStringLiteral("' is not a number of milliseconds from 0 to %1")
                          .arg(TComm::MaxGapFloorMs));
            o.GapFloorMs = ms;
        } else if (name == QLatin1String("--list-ports")) {
            o.Words = QStringList{QStringLiteral("list-ports")};
            return o;
        } else if (name == QLatin1String("-v") || name == QLatin1String("--trace")) {
            o.Trace = true;
        } else if (name == QLatin1String("--log")) {
            if (value.isEmpty()) Usage(QStringLiteral("--log needs a file"));
            o.LogFile = value;
        } else if (name == QLatin1String("--settings")) {
            o.Settings = value;
        } else if (name == QLatin1String("--type")) {
            // Asked before the value is parsed, so that a wrong family is reported rather than a
            // type it doesn't know.
            onlyFor(name, chPhilips);
            o.Type = ParsePhilipsType(value);
        } else if (name == QLatin1String("--osc")) {
            onlyFor(name, chPhilips);
            o.Osc = value;
        } else if (name == QLatin1String("--status")) {
            onlyFor(name, chPhilips);
            o.Status = value;
        } else if (name == QLatin1String("--security")) {
            onlyFor(name, chPhilips);
            o.Security = ParseChoice(name, value, {"L1", "L2", "L3", "L4"});
        } else if (name == QLatin1String("--mcon")) {
            onlyFor(name, chDallas);
            o.Mcon = value;
        } else if (name == QLatin1String("--unlock")) {
            onlyFor(name, chDallas);
            o.Unlock = true;
        } else if (name == QLatin1String("--lock") && o.Chip == chDallas) {
            // Must come before the other --lock branch, which takes the AT90S2313's bits and turns
            // the remaining chips away.
            o.Lock = true;
        } else if (name == QLatin1String("--lock")) {
            if (o.Chip != chAT90S2313)
                Usage(QStringLiteral("--lock is an option of --chip dallas and at90s2313"));
            const std::vector<bool> b = ParseBits(name, value, {"1", "2"});
            TAT90S2313Config c;
            c.Bit1 = b[0];
            c.Bit2 = b[1];
            // Holds the two lock bits only, as Fuse holds only the fuses. ChipOperation joins them
            // into one configuration.
            o.LockBits = c;
        } else if (name == QLatin1String("--fuse")) {
            onlyFor(name, chAT90S2313);
            const std::vector<bool> b = ParseBits(name, value, {"spien", "fstrt"});
            TAT90S2313Config c;
            c.SPIEN = b[0];
            c.FSTRT = b[1];
            o.Fuse = c;
        } else if (name == QLatin1String("--eeprom")) {
            onlyFor(name, chAT90S2313);
            o.EEPROMFile = value;
        } else if (name == QLatin1String("--base")) {
            o.Base = ParseHex(name, value, 0xFFFFFFFF);
        } else if (name == QLatin1String("--format")) {
            // The list follows TImageFormat: binary first, then HEX.
            o.Format = TImageFormat(ParseChoice(name, value, {"bin", "hex"}));
        } else if (name == QLatin1String("--model")) {
            o.Model = value;
        } else if (name == QLatin1String("--word")) {
            o.Word = true;
        } else {
            Usage(QStringLiteral("unknown option ") + name);
        }
    }
    return o;
}

void Print(FILE* f, const QString& text) {
    // a file name's bytes that are not UTF-8 are shown as "\xE9"
    std::fputs(DisplayFileName(text).toLocal8Bit().constData(), f);
    // The line is ended and flushed at once, so that it shows before a long run starts and keeps
    // its place among other output.
    std::fputc('\n', f);
    std::fflush(f);
}

// File operands are used as paths as they stand.
QString Operand(const TOptions& o, int i, const char* what) {
    // what completes the sentence, as in "convert needs an input file". The position counts from
    // the command, which is word 0.
    if (i >= o.Words.size())
        Usage(o.Words[0] + QStringLiteral(" needs ") + QString::fromLatin1(what));
    if (o.Words[i].isEmpty()) Usage(o.Words[0] + QStringLiteral(": an empty file name"));
    return o.Words[i];
}

// "-" is standard input or output.
bool IsStdio(const QString& name) {
    return name == QLatin1String("-");
}

// Lines of a HEX file that were no record are told once, after the load.
TImageFile LoadFile(const QString& name, const TCliStreams& s,
                    std::optional<TImageFormat> format = std::nullopt) {
    // Both sources take the same format argument; without one the loader decides, and the notes
    // below tell of what it found.
    TImageFile f = IsStdio(name) ? LoadImageStream(STDIN_FILENO, QStringLiteral("(standard input)"),
                                                   0xFF, format)
                                 : LoadImageFile(name, 0xFF, format);
    // Never silently the other way: a programmer taking a HEX text for bytes
    // would write the text into the chip.
    if (f.HexByContent)
        Print(s.Err, HexRecordsText(IsStdio(name) ? QStringLiteral("(standard input)") : name) +
                         QStringLiteral(": read as Intel HEX (--format bin reads it as binary)"));
    // On the error stream, so that converted data on standard output stays free of it.
    if (f.NotRecords > 0) Print(s.Err, NotRecordsText(f.NotRecords));
    return f;
}

// Writes to a named file or to the output stream. An empty format is passed on to SaveImageFile
// for a named file, but means binary for the stream.
void SaveFile(const QString& name, std::optional<TImageFormat> format, const TCliStreams& s,
              const uint8_t* data, size_t count, uint32_t base) {
    if (!IsStdio(name)) {
        SaveImageFile(name, data, count, base, format);
        return;
    }
    // The bytes go straight to the descriptor. Text still in the stream's buffer would otherwise
    // come out after them.
    std::fflush(s.Out);
    SaveImageStream(fileno(s.Out), format.value_or(TImageFormat::Binary), data, count, base);
}

// n counts the command too: convert with its two operands passes 3, and Words[3] is the first one
// too many.
void NoMoreOperands(const TOptions& o, int n) {
    if (o.Words.size() > n)
        Usage(QStringLiteral("unexpected argument '") + o.Words[n] + QLatin1Char('\''));
}

// ---------------------------------------------------------------------------
// convert and crc

int Convert(const TOptions& o, const TCliStreams& s) {
    const QString in = Operand(o, 1, "an input file"), out = Operand(o, 2, "an output file");
    NoMoreOperands(o, 3);
    TImageFile image = LoadFile(in, s, o.Format);
    // For a binary input --base just names the address of the first byte. HEX data have addresses
    // of their own and must keep them: with the lowest at 100, --base 80 puts 80h bytes of FF in
    // front, and --base 200 is refused.
    if (o.Base) {
        if (image.Format != TImageFormat::Hex) {
            image.Base = uint32_t(*o.Base);
        } else if (*o.Base > image.Base) {
            Usage(QStringLiteral("--base: ") + IntToHex(uint32_t(*o.Base), 1) +
                  QStringLiteral(" is above the file's lowest address ") + IntToHex(image.Base, 1));
        } else {
            // The image then starts lower; the bytes before the data are blank.
            image.Data.insert(image.Data.begin(), size_t(image.Base - *o.Base), uint8_t(0xFF));
            // Changed after the insertion, whose length is worked out from the old base.
            image.Base = uint32_t(*o.Base);
        }
    }
    // Added in 64 bits, since a 32-bit sum would wrap round. With the base FFFFFFF0, 16 bytes end
    // exactly at FFFFFFFF and pass, 17 do not. An empty image has no last byte and is skipped.
    if (!image.Data.empty() && uint64_t(image.Base) + image.Data.size() - 1 > 0xFFFFFFFFull)
        Usage(QStringLiteral("--base: the image would end beyond address FFFFFFFF"));
    // Standard output has no name to follow: it takes the other format.
    std::optional<TImageFormat> outFormat;
    if (IsStdio(out))
        outFormat = image.Format == TImageFormat::Hex ? TImageFormat::Binary : TImageFormat::Hex;
    // With a named output outFormat is empty here, which leaves the choice to SaveImageFile.
    SaveFile(out, outFormat, s, image.Data.data(), image.Data.size(), image.Base);
    return ceSuccess;
}

// Prints the checksum of a whole file or of an element range, in which addresses outside the image
// count as FF.
int Crc(const TOptions& o, const TCliStreams& s) {
    const QString file = Operand(o, 1, "a file");
    NoMoreOperands(o, 2);
    if (o.Model.isEmpty()) Usage(QStringLiteral("crc needs --model"));
    // Model names have blanks: "-" or "_" stand for them too.
    auto fold = [](QString t) { return t.replace(QLatin1Char('_'), QLatin1Char(' ')).toLower(); };
    // The loop does not stop at a match, so names is complete for the error message below.
    const TCRCModel* model = nullptr;
    QStringList names;
    for (const TCRCModel& m : CRCModels()) {
        names << m.Name;
        // Together with fold, a model called "A B" is found as "a b", "a_b" and "a-b".
        QString alt = m.Name;
        alt.replace(QLatin1Char(' '), QLatin1Char('-'));
        if (fold(o.Model) == fold(m.Name) || fold(o.Model) == fold(alt)) model = &m;
    }
    if (!model)
        Usage(QStringLiteral("--model: '") + o.Model + QStringLiteral("' is not one of ") +
              names.join(QStringLiteral(", ")));
    const TImageFile image = LoadFile(file, s, o.Format);
    // Bytes in one element; it scales the range's addresses to offsets in the data.
    const int es = o.Word ? 2 : 1;
    TCRC crc;
    crc.SetCRC(*model);
    crc.Start();
    const int64_t n = int64_t(image.Data.size());
    // Bytes [from, to) of the image; past its data they read FF.
    auto feed = [&](int64_t from, int64_t to) {
        // An empty stretch ends here, which also keeps the clamp's limits in order.
        if (from >= to) return;
        // Where the stored bytes end within the stretch. With 100 bytes, from 80 to 120 gives 100:
        // 20 bytes of data, then 20 of FF. If the data end before from, stored equals from and
        // only FF is fed.
        const int64_t stored = std::clamp<int64_t>(n, from, to);
        if (stored > from) crc.AddBlock(image.Data.data() + from, int(stored - from));
        if (to > stored) crc.AddRepeated(0xFF, to - stored);
    };
    if (!o.Range) {
        feed(0, n);
    } else {
        // Element addresses as the CRC box's range fields take them, from
        // the image's base address as the program sets it; those outside
        // the image feed FF.
        const auto [b, e] = *o.Range;
        // Both ends are included, hence the e + 1 in the sums below.
        if (e < b) Usage(QStringLiteral("--range: the end lies before the beginning"));
        // No image is larger; a range of gigabytes of FF would only keep the
        // machine busy.
        if ((e - b + 1) * es > int64_t(2) * MaxFileImage)
            Usage(QStringLiteral("--range: more than 32 MiB"));
        // Rounded up to whole elements: 5 bytes make 3 words, and feed completes the last one with
        // FF.
        const int64_t beg = image.Base, count = (n + es - 1) / es;
        // The part of the range that lies on the image. For 10h bytes at 100 and the range F8-117,
        // first is 100 and end is 110, so 8 bytes of FF, the 16 of data and 8 of FF are fed, 32 in
        // all.
        const int64_t first = std::clamp<int64_t>(b, beg, beg + count),
                      end = std::clamp<int64_t>(e + 1, beg, beg + count);
        // The min is for a range wholly below the image: 10-1F before an image at 100 gives 20 -
        // 10 = 10h elements of FF, not the whole gap up to 100.
        if (first > b) crc.AddRepeated(0xFF, (std::min(first, e + 1) - b) * es);
        feed((first - beg) * es, (end - beg) * es);
        // The max does the same for a range wholly above: 200-20F after an image that ends at 110
        // gives 210 - 200 = 10h elements.
        if (e + 1 > end) crc.AddRepeated(0xFF, (e + 1 - std::max(end, b)) * es);
    }
    // One hexadecimal digit for 4 bits, with leading zeros kept: a 16-bit model prints 4 digits.
    const int digits = model->Width / 4;
    Print(s.Out, Format(QStringLiteral("%.") + QString::number(digits) + QStringLiteral("x"),
                        {crc.Finish()}));
    return ceSuccess;
}

// ---------------------------------------------------------------------------
// Chip operations

struct TFamily {
    // The limits of a chip family that ChipOperation checks against. Addresses count elements,
    // while ImageBytes counts bytes.
    const char* Name;
    int32_t ImageBytes;  // the code image as the panel sizes it
    // 1 means a byte for each chip address. File addresses are divided by this on the way in and
    // multiplied by it on the way out.
    uint8_t ElementKind; // 2: a word per chip address
    int32_t ChipFromMax, ChipToMax;
};

// Called before the Philips inputs are checked, so the type may still be -1; the end address is
// then the widest one, 65535.
TFamily FamilyOf(const TOptions& o) {
    switch (o.Chip) {
    case chPhilips:
        return {"philips", 65536, 1, 65535,
                o.Type >= 0 ? TPhilips89Loader::Chips()[size_t(o.Type)].LastAddress : 65535};
    case chDallas:
        return {"dallas", 0x8000, 1, 65535, 0x7FFF};
    case chAT90S2313:
    default:
        // 800h bytes are 400h words, so the last word address is 3FF.
        return {"at90s2313", 0x800, 2, 0x3FF, 0x3FF};
    }
}

// --settings wins as it stands. Otherwise the path is built under the user's configuration
// directory, or under .config in the home directory if Qt names none.
QString SettingsPath(const TOptions& o) {
    if (!o.Settings.isEmpty()) return o.Settings;
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (dir.isEmpty()) dir = QDir::homePath() + QStringLiteral("/.config");
    // The program's own settings file: the port names' paths and the line.
    return QDir(dir).filePath(QStringLiteral("kelvora/kelvora.INI"));
}

// The port and the line as the program's settings have them, then the
// options, then what the family's panel forces.
void SetUpPort(TComm& comm, const TOptions& o) {
    // The order of the steps decides what holds: stored settings first, then what the chip's
    // family needs, then the options, each writing over the one before.
    TIniFile ini(SettingsPath(o));
    ini.Load();
    for (const QString& name : TComm::PortNames()) {
        const QString path =
            ini.ReadString(QStringLiteral("TfrmMain.CommPorts"), name, QString()).trimmed();
        // A blank entry leaves the path that TComm already has for that name.
        if (!path.isEmpty()) comm.SetPortPath(name, path);
    }
    bool floorOk = false;
    const int floorMs = ini.ReadString(QStringLiteral("TfrmMain.CommPorts"),
                                       QStringLiteral("GapFloorMs"), QString())
                            .trimmed()
                            .toInt(&floorOk);
    // A stored value that is missing, no number or out of range is passed over, whereas the same
    // mistake in --gap-floor is a usage error.
    if (floorOk && floorMs >= 0 && floorMs <= TComm::MaxGapFloorMs) comm.SetGapFloorMs(floorMs);
    // Finds the position of a stored name in the list, which is also the enum's value. It gives -1
    // if the key is missing or unknown, and the callers then leave the port's value alone.
    auto stored = [&ini](const char* key, const QStringList& idents) {
        const QString v =
            ini.ReadString(QStringLiteral("TfrmMain"), QString::fromLatin1(key), QString())
                .trimmed();
        for (int i = 0; i < idents.size(); ++i)
            if (idents[i].compare(v, Qt::CaseInsensitive) == 0) return i;
        return -1;
    };
    if (const int i = stored("CommPort_BaudRate", BaudRateIdents()); i >= 0)
        comm.SetBaudRate(TBaudrate(i));
    if (const int i = stored("CommPort_Databits", DataBitsIdents()); i >= 0)
        comm.SetDatabits(TDatabits(i));
    if (const int i = stored("CommPort_Parity", ParityIdents()); i >= 0) comm.SetParity(TParity(i));
    if (const int i = stored("CommPort_Stopbits", StopBitsIdents()); i >= 0)
        comm.SetStopbits(TStopbits(i));

    // The flow control is set whatever the settings say, as no option covers it. The AT90S2313's
    // baud rate also replaces the stored one.
    switch (o.Chip) {
    case chPhilips:
        comm.SetFlowControl(fcNone);
        break;
    case chDallas:
        comm.SetFlowControl(fcSoftware); // the loader holds the line with XON/XOFF
        break;
    default:
        comm.SetFlowControl(fcCTS);
        comm.SetBaudRate(br57600);
        break;
    }
    // After the family's values, so --baud also overrides the 57600 set for the AT90S2313.
    if (o.Baud) comm.SetBaudRate(*o.Baud);
    if (o.Databits) comm.SetDatabits(*o.Databits);
    if (o.Parity) comm.SetParity(*o.Parity);
    if (o.Stopbits) comm.SetStopbits(*o.Stopbits);
    if (o.GapFloorMs) comm.SetGapFloorMs(*o.GapFloorMs);

    // "Com1".."Com4" through the settings; anything else is a path.
    QString port = o.Port;
    bool named = false;
    for (const QString& n : TComm::PortNames())
        if (n.compare(port, Qt::CaseInsensitive) == 0) {
            // Takes the list's own spelling, so "com1" finds the path stored for "Com1".
            port = n;
            named = true;
        }
    // A relative name is resolved against the current directory: "ttyS0" given in /dev becomes
    // "/dev/ttyS0".
    if (!named) port = QFileInfo(port).absoluteFilePath();
    comm.SetDeviceName(port);
}

QString YesNo(bool on) {
    return on ? QStringLiteral("[x]") : QStringLiteral("[ ]");
}

// One device a line: path, by-id name, description, tab-separated; "-" for
// what udev or sysfs does not give.
int ListPorts(const TCliStreams& s) {
    // Finding no device is no failure: the hint goes to the error stream, the output stays empty
    // and the status is success.
    const std::vector<TSerialDevice> found = FindSerialDevices();
    if (found.empty()) Print(s.Err, QStringLiteral("kelvora-cli: ") + SerialDevicesHint());
    // Each field shown safe, as Print shows a message; the tabs between stay.
    auto field = [](const QString& v) {
        return v.isEmpty() ? QByteArray("-") : DisplayFileName(v).toLocal8Bit();
    };
    for (const TSerialDevice& d : found) {
        const QByteArray line =
            field(d.Path) + '\t' + field(d.ById) + '\t' + field(d.Description) + '\n';
        std::fputs(line.constData(), s.Out);
    }
    std::fflush(s.Out);
    return ceSuccess;
}

// Carries out one chip command. Usage is checked as far as possible before the port is opened,
// then the images and the range are prepared, the work is run by the host, and files and messages
// are written after it has ended well.
int ChipOperation(const TOptions& o, const TCliStreams& s) {
    const QString command = o.Words[0];
    if (o.Chip == chNone) Usage(command + QStringLiteral(" needs --chip"));
    if (o.Port.isEmpty()) Usage(command + QStringLiteral(" needs --port"));
    const TFamily fam = FamilyOf(o);
    // Exactly one of these is true, as CliMain lets only these six commands through.
    const bool read = command == QLatin1String("read"),
               program = command == QLatin1String("program"),
               verify = command == QLatin1String("verify"),
               blank = command == QLatin1String("blank"), erase = command == QLatin1String("erase"),
               info = command == QLatin1String("info");
    if (blank && o.Chip == chDallas)
        Usage(QStringLiteral("blank is not an operation of the dallas loader"));
    if (erase && o.Chip != chAT90S2313)
        Usage(QStringLiteral("erase is an operation of --chip at90s2313"));

    QString file;
    if (read || verify) file = Operand(o, 1, "a file");
    // For program the file is optional, since it may be there to write settings alone.
    if (program && o.Words.size() > 1) file = Operand(o, 1, "a file");
    NoMoreOperands(o, file.isEmpty() ? 1 : 2);
    // Tells whether there is something to write besides the code. The EEPROM file counts, though
    // verify and read accept that option too.
    const bool configWrites = o.Status || o.Security || o.Mcon || o.Lock || o.Unlock || o.Fuse ||
                              o.LockBits || !o.EEPROMFile.isEmpty();
    if (program && file.isEmpty() && !configWrites)
        Usage(QStringLiteral("program needs a file, or something to write such as ") +
              (o.Chip == chPhilips  ? QStringLiteral("--status or --security")
               : o.Chip == chDallas ? QStringLiteral("--mcon, --lock or --unlock")
                                    : QStringLiteral("--eeprom, --fuse or --lock")));
    // Refused rather than ignored, so that nobody believes verify or read has set a lock.
    if (!program &&
        (o.Status || o.Security || o.Mcon || o.Lock || o.Unlock || o.Fuse || o.LockBits))
        Usage(QStringLiteral("the chip's settings are written by program"));
    if ((erase || blank || info) && !o.EEPROMFile.isEmpty())
        Usage(QStringLiteral("--eeprom belongs to read, program and verify"));
    // FILE may be using the same stream, and two images could not be told apart on it.
    if (IsStdio(o.EEPROMFile))
        Usage(QStringLiteral("--eeprom: standard input and output are for FILE"));
    // Standard output has no file name from which a format could be taken.
    if (read && IsStdio(file) && !o.Format)
        Usage(QStringLiteral("read -: give --format bin or hex for standard output"));

    // Philips: the panel's input check, with its messages.
    TPhilipsInputs philipsIn;
    // The check wants complete fields, so FF and FC fill the ones not given. Before a status byte
    // is written, the boot vector is replaced by the one read from the chip.
    if (o.Chip == chPhilips) {
        philipsIn.OscFreq = o.Osc;
        philipsIn.StatusByte = o.Status.value_or(QStringLiteral("FF"));
        philipsIn.BootVector = QStringLiteral("FC");
        if (o.Security) philipsIn.Bits = TPhilips89Loader::LevelBits(*o.Security);
        // info can do without --type, since it reads the device ids and looks the name up itself.
        if (!info) {
            const auto errors = TPhilips89Loader::CheckInputs(o.Type, philipsIn);
            QString all;
            for (const TPhilipsInputError& e : errors)
                all += (all.isEmpty() ? QString() : QStringLiteral("\n")) + e.Text;
            // The fields hold two digits.
            if (all.isEmpty() && o.Osc.size() > 2)
                all = QStringLiteral("Failure oscillator frequency setting!");
            // The length tests run only when no message is there yet, so a field is not reported
            // twice.
            if (all.isEmpty() && philipsIn.StatusByte.size() > 2)
                all = QStringLiteral("Failure status byte setting!");
            if (!all.isEmpty()) Usage(all);
        }
    }
    // Dallas: MCON from a value or from the panel's three controls.
    int mcon = -1;
    // mcon stays -1 if nothing is to be written. A comma tells the list form, PARTITION,MAX[,CE2],
    // from a plain hexadecimal byte.
    if (o.Mcon) {
        if (o.Mcon->contains(QLatin1Char(','))) {
            const QStringList parts = o.Mcon->split(QLatin1Char(','));
            auto withH = [](QString t) {
                // Brings the user's text to the form of the names: "1fff" and "1FFFh" both become
                // "1FFFH".
                t = t.trimmed().toUpper();
                return t.endsWith(QLatin1Char('H')) ? t : t + QLatin1Char('H');
            };
            // An unknown partition gives -1, as does an unknown size below. BuildMcon gets them as
            // they are, and its reason becomes the usage message.
            const int partition = int(TDallasLoader::PartitionNames().indexOf(withH(parts[0])));
            const QString max = parts.size() > 1 ? withH(parts[1]) : QString();
            const int maxUs = max == QLatin1String("1FFFH")   ? 0
                              : max == QLatin1String("7FFFH") ? 1
                                                              : -1;
            bool ce2 = false;
            // From the third part on, CE2 is the only word accepted.
            for (int i = 2; i < parts.size(); ++i) {
                if (parts[i].trimmed().compare(QLatin1String("CE2"), Qt::CaseInsensitive) != 0)
                    Usage(QStringLiteral("--mcon: '") + parts[i] + QStringLiteral("' is not CE2"));
                ce2 = true;
            }
            QString why;
            mcon = TDallasLoader::BuildMcon(partition, maxUs, ce2, why);
            if (mcon < 0) Usage(why);
        } else {
            mcon = int(ParseHex(QStringLiteral("--mcon"), *o.Mcon, 0xFF));
        }
    }

    // The host owns the images, the port and the list of boxes. The closures below refer to it and
    // to other locals, so Run must end before this function does.
    TCliHost host(s.Err, s.In);
    host.OnDifference = o.OnDifference;
    host.OnRefusal = o.OnRefusal;
    host.Progress = o.NoProgress      ? TProgressStyle::None
                    : s.ErrIsTerminal ? TProgressStyle::Bar
                                      : TProgressStyle::Lines;

    // The code image: the file for program and verify, else as the panel sizes it.
    int64_t begAddr = 0;
    bool haveFile = (program || verify) && !file.isEmpty();
    if (haveFile) {
        TImageFile f = LoadFile(file, s, o.Format);
        // A word chip cannot start at an odd byte. Data at 101 get one FF in front and start at
        // 100, which is word 80; the division below is then exact.
        if (fam.ElementKind == 2 && f.Base % 2) {
            f.Data.insert(f.Data.begin(), uint8_t(0xFF));
            --f.Base;
        }
        begAddr = f.Base / fam.ElementKind;
        host.Code = std::move(f.Data);
    } else {
        // read fills this image; for the other commands without a file it gives the range plan a
        // buffer of the panel's size.
        host.Code.assign(size_t(fam.ImageBytes), 0xFF);
    }
    // Without --range: the file's addresses, or the whole chip.
    int64_t chipFrom = 0, chipTo = fam.ChipToMax;
    if (o.Range) {
        // A given range also holds for a file that is longer or shorter than it.
        std::tie(chipFrom, chipTo) = *o.Range;
    } else if (haveFile) {
        chipFrom = begAddr;
        // Rounded up to whole elements, then less one for the last address: 5 bytes at word 0
        // reach word 2.
        chipTo = begAddr + (int64_t(host.Code.size()) + fam.ElementKind - 1) / fam.ElementKind - 1;
        // An empty file ends up here as well. Its last address would lie one before its first, -1
        // for a file at 0, which the message shows as 0.
        if (chipTo > fam.ChipToMax || host.Code.empty()) {
            Print(s.Err,
                  Format(QStringLiteral("%s: its data reach %x, beyond the chip's last address %x; "
                                        "give --range"),
                         {file, unsigned(std::max<int64_t>(chipTo, 0)), unsigned(fam.ChipToMax)}));
            return ceFailed;
        }
    }
    // Compared in 64 bits, before the values are cut down to int32_t for PlanDeviceRange.
    if (chipFrom > fam.ChipFromMax)
        Usage(QStringLiteral("--range: ") + IntToHex(uint32_t(chipFrom), 1) +
              QStringLiteral(" is above the chip's highest address ") +
              IntToHex(uint32_t(fam.ChipFromMax), 1));
    if (chipTo > fam.ChipToMax)
        Usage(QStringLiteral("--range: ") + IntToHex(uint32_t(chipTo), 1) +
              QStringLiteral(" is above the chip's highest address ") +
              IntToHex(uint32_t(fam.ChipToMax), 1));
    // By default an element has the same address in the buffer and in the chip.
    const int64_t bufFrom = o.BufferFrom.value_or(chipFrom);
    if (bufFrom > 65535)
        Usage(QStringLiteral("--buffer-from: ") + IntToHex(uint32_t(bufFrom), 1) +
              QStringLiteral(" is above FFFF; give --buffer-from"));
    const TRangePlan plan = PlanDeviceRange(int32_t(bufFrom), int32_t(begAddr), int32_t(chipFrom),
                                            int32_t(chipTo), fam.ElementKind);
    if (plan.Field != rfNone) Usage(plan.Text);
    // A file shorter than the range is filled up with FF, so that the work finds a byte for each
    // address. The buffer is never shortened here.
    if (plan.Bytes > int32_t(host.Code.size())) host.Code.resize(size_t(plan.Bytes), 0xFF);
    const TDeviceRange range = plan.Range;

    // The EEPROM image of the AT90S2313.
    const bool eepromFile = !o.EEPROMFile.isEmpty();
    // Starts as FF throughout, so addresses that the file leaves out stay FF.
    host.EEPROM.assign(size_t(TAT90S2313Programmer::EEPROMBytes), 0xFF);
    if (eepromFile && (program || verify)) {
        const TImageFile f = LoadFile(o.EEPROMFile, s);
        // The copy below relies on this test to stay within the image. The sum is taken in 64 bits
        // so that a high base can't wrap round.
        if (uint64_t(f.Base) + f.Data.size() > host.EEPROM.size()) {
            Print(s.Err,
                  o.EEPROMFile +
                      QStringLiteral(": the data reach beyond the EEPROM's last address 7F"));
            return ceFailed;
        }
        std::copy(f.Data.begin(), f.Data.end(), host.EEPROM.begin() + f.Base);
    }

    // The trace: written as it happens, so a run that hangs still shows
    // what went over the line.
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, &std::fclose);
    // log closes its file when this function is left. An existing file is overwritten, since it is
    // opened with "w".
    if (!o.LogFile.isEmpty()) {
        log.reset(std::fopen(EncodeFileName(o.LogFile).constData(), "w"));
        if (!log) {
            Print(s.Err, QStringLiteral("kelvora-cli: ") + o.LogFile + QStringLiteral(": ") +
                             SystemErrorText(errno));
            return ceFailed;
        }
    }
    // The trace may go to both at once; with neither option no sink is set.
    std::vector<FILE*> traceTo;
    if (o.Trace) traceTo.push_back(s.Err);
    if (log) traceTo.push_back(log.get());
    if (!traceTo.empty()) host.Comm.SetTraceSink(std::make_shared<TCommTraceWriter>(traceTo));

    // Caught here and not in CliMain, so that a message of several lines gets the program's name
    // on its first line only.
    try {
        SetUpPort(host.Comm, o);
        host.Comm.Open();
    } catch (const Exception& e) {
        // The reason's hint on lines of its own, as the window's box has it.
        const QStringList lines = WithFullStop(e.Message()).split(QLatin1Char('\n'));
        for (qsizetype i = 0; i < lines.size(); ++i)
            Print(s.Err, (i == 0 ? QStringLiteral("kelvora-cli: ") : QString()) + lines[i]);
        return ceFailed;
    }

    // Boxes that tell of success (the erase, the lock) do not fail the run.
    size_t accepted = 0;
    // Counts the information boxes that a step brings up, to be set against the total after the
    // run. With okUnlessNoAnswer, the box "No answer!" is left out of the count and so fails the
    // run.
    auto reporting = [&](const std::function<void()>& step, bool okUnlessNoAnswer) {
        const size_t before = host.Boxes.size();
        step();
        for (size_t i = before; i < host.Boxes.size(); ++i)
            if (host.Boxes[i].Kind == mtInformation &&
                (!okUnlessNoAnswer || host.Boxes[i].Text != QLatin1String("No answer!")))
                ++accepted;
    };
    // Printed only after the run has ended well. If it is still empty by then, info has failed.
    QStringList report; // what info prints, filled on the worker

    bool connected = false;
    std::function<void()> work;
    switch (o.Chip) {
    case chPhilips:
        // Several operations may follow each other in one session: the code first, then the status
        // byte, and the security bits last.
        work = [&] {
            TPhilips89Loader l(host, connected);
            // No one is there to press Stop: the erase waits until --timeout,
            // or for a chip that went silent no longer than a long limit.
            l.SetEraseLimitMs(o.TimeoutMs > 0 ? 0 : PhilipsEraseLimitMs);
            if (!l.Start()) Abort();
            // Run between operations, so that leftover input and changed timeouts of one don't
            // disturb the next.
            auto next = [&l] {
                l.PurgePort();
                l.SetDefaultTimeouts();
            };
            if (read) l.ReadMemory(range);
            if (verify) l.VerifyMemory(range, bufFrom);
            if (blank) l.BlankCheckMemory(range);
            if (program && haveFile) l.ProgramMemory(range, philipsIn);
            if (program && o.Status) {
                // The boot vector is written with the status byte: the chip's own one.
                next();
                philipsIn.BootVector = IntToHex(l.MiscRead().BootVector, 2);
                next();
                l.ProgramStatus(philipsIn);
            }
            if (program && o.Security) {
                next();
                l.SetSecurity(philipsIn);
            }
            if (info) {
                const TPhilipsMiscInfo m = l.MiscRead();
                QString type = QStringLiteral("unknown");
                // The name comes from the second device id; an id not in the table stays
                // "unknown".
                for (const TPhilipsChip& c : TPhilips89Loader::Chips())
                    if (c.DevId2 == m.DevId2) type = QString::fromLatin1(c.Name);
                // Zero-based, hence the added 1 in the text; a negative value means that the bits
                // match no level.
                const int level = TPhilips89Loader::LevelOfBits(m.SecurityBits);
                report << QStringLiteral("Manufacturer id: ") + IntToHex(m.ManufId, 2)
                       << QStringLiteral("Device id 1: ") + IntToHex(m.DevId1, 2)
                       << QStringLiteral("Device id 2: ") + IntToHex(m.DevId2, 2)
                       << QStringLiteral("Device: ") + type
                       << QStringLiteral("Security bits: Bit1 %1  Bit2 %2  Bit3 %3")
                              .arg(YesNo(m.SecurityBits & 1), YesNo(m.SecurityBits & 2),
                                   YesNo(m.SecurityBits & 4))
                       << QStringLiteral("Security level: ") +
                              (level < 0 ? QStringLiteral("none")
                                         : QStringLiteral("L%1").arg(level + 1))
                       << QStringLiteral("Status Byte: ") + IntToHex(m.StatusByte, 2)
                       << QStringLiteral("Boot Vector: ") + IntToHex(m.BootVector, 2);
            }
        };
        break;
    case chDallas:
        // The order matters: clearing the lock erases the chip, so it must come before the code is
        // programmed, and setting the lock comes last.
        work = [&] {
            TDallasLoader l(host, connected);
            TDallasImage image;
            image.Range = range;
            image.BegAddr = uint32_t(begAddr);
            image.Fill = host.Fill;
            if (!l.EnsureLoader()) Abort();
            if (read) l.ReadWork(image);
            if (verify) l.VerifyWork(image);
            if (program && o.Unlock) reporting([&] { l.UnlockWork(); }, true);
            if (program && haveFile) l.ProgramWork(image);
            if (program && mcon >= 0) l.WriteMconWork([mcon] { return mcon; });
            if (program && o.Lock) reporting([&] { l.LockWork(); }, true);
            if (info) {
                // Stays -1 if the callback isn't called; the report is then empty and the command
                // fails.
                int value = -1;
                l.ReadMconWork([&value](int m) { value = m; });
                // A value of 8C, for example, reads as 7FFFH (bit 08 set), partition name number 8
                // (the high digit) and CE2 on (bit 04 set).
                if (value >= 0)
                    report << QStringLiteral("MCON: ") + IntToHex(uint32_t(value), 2)
                           << QStringLiteral("Max usable address: ") +
                                  ((value & 0x08) ? QStringLiteral("7FFFH")
                                                  : QStringLiteral("1FFFH"))
                           << QStringLiteral("Start. address of Data Memory: ") +
                                  TDallasLoader::PartitionNames().value((value >> 4) & 0x0F)
                           << QStringLiteral("Bank CE2: ") + YesNo(value & 0x04);
            }
        };
        break;
    default:
        work = [&] {
            TAT90S2313Programmer p(host, &connected);
            if (!p.EnsureProgrammer()) Abort();
            // info goes through the same read, because the ids and the configuration byte it
            // prints are taken from the programmer object afterwards.
            if (read || info) p.ReadWork(range);
            if (verify) {
                p.VerifyEEPROM = eepromFile;
                p.VerifyWork(range);
            }
            if (blank) p.BlankCheckWork(range);
            // With false, whatever information box the erase brings up counts as success.
            if (erase) reporting([&] { p.EraseWork(); }, false);
            if (program) {
                // The four flags say which parts are to be written, so --fuse or --eeprom works
                // without a code file.
                TAT90S2313ProgramInputs in;
                in.Code = haveFile;
                in.EEPROM = eepromFile;
                in.Fuse = o.Fuse.has_value();
                in.Lock = o.LockBits.has_value();
                // Gathers the two halves from their options. A half that wasn't given keeps its
                // defaults, and its flag above is false.
                TAT90S2313Config c;
                if (o.Fuse) {
                    c.SPIEN = o.Fuse->SPIEN;
                    c.FSTRT = o.Fuse->FSTRT;
                }
                if (o.LockBits) {
                    c.Bit1 = o.LockBits->Bit1;
                    c.Bit2 = o.LockBits->Bit2;
                }
                in.FuseByte = c.FuseByte();
                in.LockByte = c.LockByte();
                p.ProgramWork(range, in);
            }
            // Without a configuration byte the report stays empty, which ends as a failure below.
            if (info && p.ConfigRead) {
                const TAT90S2313Config c = TAT90S2313Config::FromConfigByte(p.ConfigByte);
                report << QStringLiteral("Manufacturer id: ") + IntToHex(p.ManufId, 2)
                       << QStringLiteral("Device id 1: ") + IntToHex(p.DevId1, 2)
                       << QStringLiteral("Device id 2: ") + IntToHex(p.DevId2, 2)
                       << QStringLiteral("Lock bits: Bit1 %1  Bit2 %2")
                              .arg(YesNo(c.Bit1), YesNo(c.Bit2))
                       << QStringLiteral("Fuse bits: SPI enabled %1  Short start-up %2")
                              .arg(YesNo(c.SPIEN), YesNo(c.FSTRT));
            }
        };
        break;
    }

    // info and erase get no preset, as neither has a range chosen by the user to measure progress
    // by.
    if (read || program || verify || blank) host.PresetProgress(range.ChipTo - range.ChipFrom);
    // Set after all the preparation and cleared right after Run, so CliStop finds a host only
    // while there is work to stop.
    activeHost = &host;
    QElapsedTimer took;
    took.start();
    const bool finished = host.Run(work, o.TimeoutMs);
    const double seconds = took.elapsed() / 1000.0;
    activeHost = nullptr;
    host.Comm.Close();
    // The writer holds the plain file pointer, and log, declared after host, is closed before host
    // goes; so the sink is taken away first.
    host.Comm.SetTraceSink(nullptr);
    // Asked before the boxes are counted, so that a stop or a timeout is named as such.
    if (host.Stopped()) {
        Print(s.Err, host.TimedOut() ? QStringLiteral("Timed out") : QStringLiteral("Stopped"));
        return ceFailed;
    }
    // A box the panel would have shown is a failure, a difference or an
    // incomplete answer, unless it tells of success.
    if (!finished || host.Boxes.size() > accepted + host.Repeated) return ceFailed;
    if (info && report.isEmpty()) return ceFailed;
    for (const QString& line : report)
        Print(s.Out, line);

    if (read) {
        // Both ends count: words 0 to 3FF are 400h elements, 800h bytes.
        const size_t count = size_t(range.ChipTo - range.ChipFrom + 1) * fam.ElementKind;
        // The file is written only now, so a failed read leaves an existing one as it was. Offset
        // and base are turned back into bytes: word 100 is saved at address 200, the reverse of
        // the division on loading.
        SaveFile(file, o.Format, s, host.Code.data() + size_t(range.BufOffset) * fam.ElementKind,
                 count, uint32_t(bufFrom * fam.ElementKind));
        if (eepromFile) SaveImageFile(o.EEPROMFile, host.EEPROM.data(), host.EEPROM.size(), 0);
    }
    // What ended well, as the window's status line says it.
    const int64_t bytes = (int64_t(range.ChipTo) - range.ChipFrom + 1) * fam.ElementKind;
    // On the error stream, because the data of "read -" may be on standard output.
    auto done = [&](TOperationKind kind) {
        Print(s.Err, OperationDoneText(kind, bytes, range.ChipFrom, range.ChipTo, seconds));
    };
    if (read) done(okRead);
    if (verify) done(okVerify);
    if (blank) done(okBlankCheck);
    if (erase) Print(s.Err, QStringLiteral("Chip erased"));
    // For the Philips and Dallas chips the lines come in the order in which the work did the
    // steps.
    if (program) {
        if (o.Chip == chDallas && o.Unlock)
            Print(s.Err, QStringLiteral("Security lock cleared, chip erased"));
        if (haveFile) done(okProgram);
        if (o.Chip == chPhilips && o.Status) Print(s.Err, QStringLiteral("Status byte written"));
        if (o.Chip == chPhilips && o.Security)
            Print(s.Err, QStringLiteral("Security bits written"));
        if (o.Chip == chDallas && mcon >= 0) Print(s.Err, QStringLiteral("MCON written"));
        if (o.Chip == chDallas && o.Lock) Print(s.Err, QStringLiteral("Security lock set"));
        if (o.Chip == chAT90S2313 && eepromFile) Print(s.Err, QStringLiteral("EEPROM programmed"));
        if (o.Chip == chAT90S2313 && o.Fuse) Print(s.Err, QStringLiteral("Fuses written"));
        if (o.Chip == chAT90S2313 && o.LockBits) Print(s.Err, QStringLiteral("Lock bits written"));
    }
    return ceSuccess;
}

} // namespace

// Asks the running chip operation to stop; without one it does nothing. The pointer is loaded
// once, so the test and the call see the same host.
void CliStop() {
    if (TCliHost* h = activeHost.load()) h->Stop();
}

// The one place where exceptions become exit statuses: usage errors are told with the hint to
// --help, other failures with their own text.
int CliMain(const QStringList& args, const TCliStreams& s) {
    // Used for errors found here as well as for those thrown as EUsage, so both look alike.
    auto usage = [&s](const QString& text) {
        Print(s.Err, QStringLiteral("kelvora-cli: ") + text);
        Print(s.Err, QStringLiteral("Try 'kelvora-cli --help'."));
        return int(ceUsage);
    };
    try {
        const TOptions o = ParseOptions(args);
        if (o.Words.isEmpty()) return usage(QStringLiteral("no command given"));
        const QString& command = o.Words[0];
        if (command == QLatin1String("help")) {
            std::fputs(CliHelpText().toLocal8Bit().constData(), s.Out);
            std::fflush(s.Out);
            return ceSuccess;
        }
        if (command == QLatin1String("version")) {
            Print(s.Out, QStringLiteral("kelvora-cli 1.0"));
            return ceSuccess;
        }
        if (command == QLatin1String("list-ports")) return ListPorts(s);
        if (command == QLatin1String("convert")) return Convert(o, s);
        if (command == QLatin1String("crc")) return Crc(o, s);
        // Checked last; ChipOperation relies on getting one of these names and has no branch for
        // others.
        static const QStringList chipCommands{"read",  "program", "verify",
                                              "blank", "erase",   "info"};
        if (chipCommands.contains(command)) return ChipOperation(o, s);
        return usage(QStringLiteral("unknown command '") + command + QLatin1Char('\''));
    } catch (const EUsage& u) {
        return usage(u.Text);
    } catch (const EAbort&) {
        // Ends without a message, unlike the branch below.
        return ceFailed;
    } catch (...) {
        // Must be called inside the handler, where current_exception still gives the failure whose
        // text is printed.
        Print(s.Err, WithFullStop(FailureText(std::current_exception())));
        return ceFailed;
    }
}
