// The settings file reader/writer and the recent-files list.
#include "common/Exceptions.h"
#include "ini/IniFile.h"
#include "shell/MRUManager.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <random>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::string_view_literals;

namespace {

// Checks the settings file class and the recent-files list against real files in a temporary
// folder. The helpers of this fixture write raw bytes, load them and read the result back, so the
// tests can compare both what the class returns and what is on disk. Tables of cases cover
// parsing, number conversion, round trips and damaged input, and later tests make saving fail on
// purpose and look for an intact old file and no leftovers. The recent-files tests use a fixture
// of their own, which joins the list to a menu and, further down, to a settings file.
class IniTest : public ::testing::Test {
protected:
    QString Path(const QString& name = QStringLiteral("kelvora.INI")) const {
        return dir.filePath(name);
    }

    // Replaces whatever the file held and returns its path, so the call can be passed straight to
    // a TIniFile. The local QFile closes on return, which means the bytes are on disk before the
    // caller loads them.
    QString WriteFile(const QByteArray& bytes,
                      const QString& name = QStringLiteral("kelvora.INI")) {
        QFile f(Path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        EXPECT_EQ(f.write(bytes), bytes.size());
        return Path(name);
    }

    // A file that cannot be opened is recorded as a failure and gives an empty array, so the
    // caller's comparison still runs.
    QByteArray ReadFile(const QString& path) const {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll();
    }

    // Everything in the folder, hidden files included.
    QStringList Entries(const QString& path) const {
        return QDir(path).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Uses the default name, so a second call within a test overwrites the first file. The
    // returned object stays tied to that path.
    TIniFile Loaded(const QByteArray& bytes) {
        TIniFile ini(WriteFile(bytes));
        EXPECT_TRUE(ini.Load());
        return ini;
    }

    QTemporaryDir dir;
};

// ---- reading ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    std::string_view file; // may hold a NUL
    const char* section;
    const char* key;
    const char* expected; // nullptr: the key does not exist
};

// Key names lose the blanks around them but values keep theirs, and the first of two equal keys
// wins. For DuplicateSectionMerged, [a] is joined to [A]: m=3 is added, while k=4 would lose to
// the earlier k=1. A broken header such as [B ends the current section, so m=2 does not slip into
// A. The two texts with a NUL need the sv suffix, since conversion from a plain literal would stop
// at the NUL.
const ReadCase kReadCases[] = {
    {"Plain", "[A]\nk=v\n", "A", "k", "v"},
    {"SectionIgnoresCase", "[TfrmMain]\nk=v\n", "TFRMMAIN", "k", "v"},
    {"KeyIgnoresCase", "[A]\nCommPort_BaudRate=br9600\n", "a", "commport_baudrate", "br9600"},
    {"KeyWithBrackets", "[A]\nNormPos(1920x1080)=10,20,30,40\n", "A", "normpos(1920X1080)",
     "10,20,30,40"},
    {"SetValueVerbatim", "[A]\nOptions=[goRangeSelect,goRowSizing]\n", "A", "Options",
     "[goRangeSelect,goRowSizing]"},
    {"CommasAndBlanksVerbatim", "[A]\nk=a,b , c\n", "A", "k", "a,b , c"},
    {"OuterBlanksOfValueKept", "[A]\nk= x \n", "A", "k", " x "},
    {"BlanksAroundKeyDropped", "[A]\n  k  =v\n", "A", "k", "v"},
    {"BlanksAroundSectionDropped", "  [ A ]  \nk=v\n", "A", "k", "v"},
    {"ValueKeepsLaterEquals", "[A]\nk=a=b\n", "A", "k", "a=b"},
    {"EmptyValueExists", "[A]\nk=\n", "A", "k", ""},
    {"CrLfStripped", "[A]\r\nk=v\r\nm=w\r\n", "A", "k", "v"},
    {"LastLineWithoutNewline", "[A]\nk=v", "A", "k", "v"},
    {"Utf8Value", "[A]\nk=/home/j\xC3\xBCrgen/a.hex\n", "A", "k", "/home/j\xC3\xBCrgen/a.hex"},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
    {"DuplicateKeyFirstWins", "[A]\nk=first\nK=second\n", "A", "k", "first"},
    {"DuplicateSectionMerged", "[A]\nk=1\n[B]\nx=2\n[a]\nm=3\nk=4\n", "A", "m", "3"},
    {"DuplicateSectionKeepsFirstValue", "[A]\nk=1\n[a]\nk=4\n", "A", "k", "1"},
    {"KeyBeforeAnySectionIgnored", "k=v\n[A]\nm=w\n", "A", "k", nullptr},
    {"LineWithoutEqualsIgnored", "[A]\njunk\nk=v\n", "A", "junk", nullptr},
    {"CommentIgnored", "[A]\n;k=v\n", "A", ";k", nullptr},
    {"EmptyKeyIgnored", "[A]\n=v\n", "A", "", nullptr},
    {"BrokenHeaderDropsItsKeys", "[A]\nk=1\n[B\nm=2\n", "A", "m", nullptr},
    {"LineWithNulIgnored", "[A]\nk=v\0w\nm=1\n"sv, "A", "k", nullptr},
    {"LineAfterNulLineRead", "[A]\nk=v\0w\nm=1\n"sv, "A", "m", "1"},
    {"InvalidUtf8ElsewhereHarmless", "[A]\nbad=\xFF\xFE\xC3\nk=v\n", "A", "k", "v"},
    {"OtherSectionNotSeen", "[A]\nk=v\n[B]\n", "B", "k", nullptr},
};

// GoogleTest finds this by argument type and prints the short name in place of a dump of the
// structure.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class IniRead : public IniTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(IniRead, FindsValue) {
    const ReadCase& c = GetParam();
    // The size is passed along explicitly so that bytes after a NUL reach the file.
    TIniFile ini = Loaded(QByteArray(c.file.data(), static_cast<qsizetype>(c.file.size())));
    const QString section = QString::fromUtf8(c.section), key = QString::fromUtf8(c.key);
    if (c.expected) {
        EXPECT_TRUE(ini.ValueExists(section, key));
        // The default "<def>" is not the expected value of any case, so a key with an empty value
        // can be told from a missing key.
        EXPECT_EQ(ini.ReadString(section, key, "<def>"), QString::fromUtf8(c.expected));
    } else {
        EXPECT_FALSE(ini.ValueExists(section, key));
        EXPECT_EQ(ini.ReadString(section, key, "<def>"), "<def>");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IniRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Section A has a header but no keys. It gives the same empty key list as the missing Q, and only
// SectionExists() tells the two apart.
TEST_F(IniTest, SectionsAndKeysKeepFileOrder) {
    TIniFile ini = Loaded("[Z]\nc=1\na=2\nb=3\n[M]\nx=1\n[A]\n");
    EXPECT_EQ(ini.ReadSections(), QStringList({"Z", "M", "A"}));
    EXPECT_EQ(ini.ReadSection("z"), QStringList({"c", "a", "b"}));
    EXPECT_TRUE(ini.SectionExists("a"));
    EXPECT_TRUE(ini.ReadSection("A").isEmpty());
    EXPECT_FALSE(ini.SectionExists("Q"));
    EXPECT_TRUE(ini.ReadSection("Q").isEmpty());
}

// Text stored for the key and the number it should give.
struct IntCase {
    const char* text; // nullptr: key missing
    int expected;
};

class IniInteger : public IniTest, public ::testing::WithParamInterface<IntCase> {};

// The default -77 is no case's real value, so seeing it means the text was refused. $1F is 1 * 16
// + 15 = 31. Text that is partly a number (12abc) or beyond the int range (99999999999) is refused
// as a whole, neither cut short nor limited.
TEST_P(IniInteger, ReadsDecimalOrHexElseDefault) {
    const IntCase& c = GetParam();
    TIniFile ini(Path());
    // The value goes in through WriteString and stays in memory; neither a save nor a load is
    // needed before reading it.
    if (c.text) ini.WriteString("A", "k", c.text);
    EXPECT_EQ(ini.ReadInteger("A", "k", -77), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniInteger,
                         ::testing::Values(IntCase{"12", 12}, IntCase{"-5", -5}, IntCase{"0", 0},
                                           IntCase{"$1F", 31}, IntCase{"0x10", 16},
                                           IntCase{"2147483647", 2147483647}, IntCase{"abc", -77},
                                           IntCase{"", -77}, IntCase{"12abc", -77},
                                           IntCase{"99999999999", -77}, IntCase{nullptr, -77}));

// Text that is no number is listed with both defaults, which shows that the default decides the
// result and not a fixed value.
struct BoolCase {
    const char* text;
    bool def;
    bool expected;
};

class IniBool : public IniTest, public ::testing::WithParamInterface<BoolCase> {};

TEST_P(IniBool, ZeroIsFalseAnyOtherNumberTrue) {
    const BoolCase& c = GetParam();
    TIniFile ini(Path());
    if (c.text) ini.WriteString("A", "k", c.text);
    EXPECT_EQ(ini.ReadBool("A", "k", c.def), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, IniBool,
                         ::testing::Values(BoolCase{"0", true, false}, BoolCase{"1", false, true},
                                           BoolCase{"2", false, true}, BoolCase{"x", true, true},
                                           BoolCase{"x", false, false},
                                           BoolCase{nullptr, true, true},
                                           BoolCase{nullptr, false, false}));

// Keys come out in the order they were first written, and the text ends with a newline.
TEST_F(IniTest, WriteIntegerAndBoolUseDecimalAndZeroOne) {
    TIniFile ini(Path());
    ini.WriteInteger("A", "i", -42);
    ini.WriteBool("A", "t", true);
    ini.WriteBool("A", "f", false);
    EXPECT_EQ(ini.ToText(), QByteArray("[A]\ni=-42\nt=1\nf=0\n"));
}

// ---- writing ---------------------------------------------------------------

TEST_F(IniTest, ExistingKeyIsReplacedInPlaceAndNewOnesAppendedToTheirSection) {
    TIniFile ini = Loaded("[One]\nAlpha=1\nBeta=2\nGamma=3\n\n[Two]\nX=9\n");
    ini.WriteString("ONE", "beta", "20"); // existing: same place, first spelling kept
    ini.WriteString("one", "Delta", "4"); // new: end of its own section, not of the file
    ini.WriteString("Three", "Y", "5");   // new section: end of the file
    ini.WriteInteger("Two", "x", 10);
    // The rewritten keys keep their first spelling: writing x changes the line that begins with X.
    // The blank line already present between the sections is not doubled.
    EXPECT_EQ(ini.ToText(), QByteArray("[One]\nAlpha=1\nBeta=20\nGamma=3\nDelta=4\n\n"
                                       "[Two]\nX=10\n\n[Three]\nY=5\n"));
}

// The input has no blank lines between its sections and the output does, so the separators come
// from writing and are not copied from the file.
TEST_F(IniTest, EraseSectionAndDeleteKey) {
    TIniFile ini = Loaded("[A]\na=1\nb=2\nc=3\n[B]\nx=1\n[C]\ny=2\n");
    ini.DeleteKey("a", "B");
    EXPECT_EQ(ini.ReadSection("A"), QStringList({"a", "c"}));
    // Removing an entry moves the ones behind it, so a later key and, further down, a later
    // section are looked up again.
    EXPECT_EQ(ini.ReadString("A", "c", "?"), "3"); // later keys still found after the removal
    // Deleting a key or a section that is not there must change nothing; the final text would show
    // any side effect.
    ini.DeleteKey("A", "missing");
    ini.DeleteKey("Missing", "a");
    ini.EraseSection("b");
    EXPECT_FALSE(ini.SectionExists("B"));
    EXPECT_EQ(ini.ReadString("C", "y", "?"), "2"); // later sections still found
    ini.EraseSection("Missing");
    ini.WriteString("B", "x", "new"); // an erased section comes back at the end
    EXPECT_EQ(ini.ToText(), QByteArray("[A]\na=1\nc=3\n\n[C]\ny=2\n\n[B]\nx=new\n"));
}

TEST_F(IniTest, LineBreaksInWrittenTextCannotInjectKeys) {
    TIniFile ini(Path());
    // Each line-break character turns into one blank, so the lone \n leaves a single blank and the
    // \r\n pair leaves two. That accounts for the double blank before [B] in the expected text.
    ini.WriteString("A", "FileName", "/tmp/a\nInjected=1\r\n[B]");
    ini.Save();
    TIniFile back(Path());
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.ReadSections(), QStringList({"A"}));
    EXPECT_EQ(back.ReadSection("A"), QStringList({"FileName"}));
    EXPECT_EQ(back.ReadString("A", "FileName", "?"), "/tmp/a Injected=1  [B]");
}

// Values and keys the settings store really writes must come back unchanged.
struct RoundTripCase {
    const char* key;
    const char* value;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.key << '=' << c.value;
}

class IniRoundTrip : public IniTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(IniRoundTrip, WrittenValueReadsBackVerbatim) {
    const RoundTripCase& c = GetParam();
    {
        TIniFile ini(Path());
        // Neighbours on both sides would reveal a value that spilled over into another line or
        // swallowed the next one.
        ini.WriteString("TfrmMain", "Before", "b");
        ini.WriteString("TfrmMain", c.key, c.value);
        ini.WriteString("TfrmMain", "After", "a");
        ini.Save();
    }
    const QByteArray text = ReadFile(Path());
    // The raw file is checked as well as the value read back. Otherwise, quoting on write that is
    // undone on read would go unnoticed, although the file is meant to hold key=value as it
    // stands.
    EXPECT_TRUE(text.contains(QByteArray("\n") + c.key + "=" + c.value + "\n")) << text.data();
    TIniFile back(Path());
    ASSERT_TRUE(back.Load());
    EXPECT_EQ(back.ReadSection("TfrmMain"), QStringList({"Before", c.key, "After"}));
    // For the Empty case, getting "" and not "<def>" shows that the key was kept although its
    // value is empty.
    EXPECT_EQ(back.ReadString("TfrmMain", c.key, "<def>"), QString::fromUtf8(c.value));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniRoundTrip,
    ::testing::Values(RoundTripCase{"NormPos(1920x1080)", "10,20,646,471"},
                      RoundTripCase{"HexGrid_Code_Options", "[goRangeSelect,goRowSizing]"},
                      RoundTripCase{"List", "a,b , c"}, RoundTripCase{"Blanks", "  x  "},
                      RoundTripCase{"Quotes", "\"quoted\" 'too'"},
                      RoundTripCase{"Percent", "100%20 %s"}, RoundTripCase{"Empty", ""},
                      RoundTripCase{"Equals", "a=b;c"},
                      RoundTripCase{"OpenDialog_FileName",
                                    "/home/user/Prog files/\xC3\xA9t\xC3\xA9.hex"},
                      RoundTripCase{"HexGrid_Code_FontName", "MS Sans Serif"}));

// ---- damaged files -----------------------------------------------------------

QByteArray RandomBytes(int n, unsigned seed) {
    // The engine's sequence for a given seed is fixed by the C++ standard, so a failing input
    // comes back on each run.
    std::mt19937 gen(seed);
    QByteArray b(n, '\0');
    for (char& c : b)
        c = static_cast<char>(gen() & 0xFF);
    return b;
}

// Random text made of INI-ish pieces, so that headers and keys really occur.
QByteArray RandomIniLike(int pieces, unsigned seed) {
    static const char* const kPieces[] = {"[",    "]",    "=",    "\n",     "\r",
                                          "\r\n", "\0",   "Sec",  "key",    " ",
                                          ";",    "\xC3", "\xFF", "val,ue", "NormPos(1x2)"};
    std::mt19937 gen(seed);
    QByteArray b;
    for (int i = 0; i < pieces; ++i) {
        const char* p = kPieces[gen() % std::size(kPieces)];
        // The piece "\0" looks like an empty string through a char pointer, so appending it
        // directly would add nothing. The test on *p turns it into one real NUL byte.
        b += *p ? QByteArray(p) : QByteArray(1, '\0');
    }
    return b;
}

// Holds a function and not the data, so the large inputs are built when their test runs and not
// when the program starts.
struct GarbageCase {
    const char* name;
    QByteArray (*make)();
};

// The biggest input is a little over 3 MiB, well under the 10 MiB file that a later test expects
// to be refused, so each of these must load.
const GarbageCase kGarbage[] = {
    {"RandomBytes", [] { return RandomBytes(256 * 1024, 12345); }},
    {"RandomIniLike", [] { return RandomIniLike(200000, 4242); }},
    {"NulFilled", [] { return QByteArray(1024 * 1024, '\0'); }},
    {"OneHugeLine", [] { return QByteArray("[A]\nk=") + QByteArray(3 * 1024 * 1024, 'x'); }},
    {"ManySections",
     [] {
         QByteArray b;
         for (int i = 0; i < 20000; ++i)
             b += "[S" + QByteArray::number(i) + "]\nk=" + QByteArray::number(i) + "\n";
         return b;
     }},
    {"OnlyCarriageReturns", [] { return QByteArray(100000, '\r'); }},
    // A byte-order mark inside the file is a character of its line: written
    // back at a line's start, it must not vanish from the key on reading.
    {"MarkInsideALine",
     [] {
         return QByteArray("[a]\n \xEF\xBB\xBF"
                           "k=2\n");
     }},
};

void PrintTo(const GarbageCase& c, std::ostream* os) {
    *os << c.name;
}

class IniGarbage : public IniTest, public ::testing::WithParamInterface<GarbageCase> {};

// Junk loads without harm, and what was kept of it is stable through a save.
TEST_P(IniGarbage, LoadsAndResavesStably) {
    // Both objects use the same path: the first loads the junk and saves over it, and the second
    // reads that save. Equal text then means a further save would not change the file again.
    TIniFile first(WriteFile(GetParam().make()));
    EXPECT_TRUE(first.Load());
    first.Save();
    TIniFile second(Path());
    ASSERT_TRUE(second.Load());
    EXPECT_EQ(second.ToText(), first.ToText());
    EXPECT_EQ(second.ReadSections(), first.ReadSections());
}

INSTANTIATE_TEST_SUITE_P(Cases, IniGarbage, ::testing::ValuesIn(kGarbage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IniTest, GarbageKeepsWhatIsReadable) {
    // The newline before [B] ends whatever line the random bytes left open, so the header starts a
    // line of its own. The fixed seed keeps the bytes between the two sections the same on each
    // run.
    TIniFile ini = Loaded(QByteArray("[A]\nk=1\n") + RandomBytes(4096, 7) + "\n[B]\nm=2\n");
    EXPECT_EQ(ini.ReadString("A", "k", "?"), "1");
    EXPECT_EQ(ini.ReadString("B", "m", "?"), "2");
}

TEST_F(IniTest, HugeLineIsKeptWhole) {
    TIniFile ini = Loaded(QByteArray("[A]\nk=") + QByteArray(3 * 1024 * 1024, 'x') + "\nm=1\n");
    // The full 3,145,728 characters must come back, and the key on the next line must still be
    // found, so the long line is neither cut nor split.
    EXPECT_EQ(ini.ReadString("A", "k", "").size(), 3 * 1024 * 1024);
    EXPECT_EQ(ini.ReadString("A", "m", "?"), "1");
}

TEST_F(IniTest, OversizedFileIsIgnored) {
    // good settings in front of 10 MiB of padding: no settings file is that big
    QByteArray bytes("[A]\nk=v\n");
    // With the 8 bytes of settings in front, the file has 10,485,768 bytes. The readable start
    // must not be kept as a partial result, which is why the section list is checked as well as
    // the return value.
    bytes += QByteArray(10 * 1024 * 1024, ' ');
    TIniFile ini(WriteFile(bytes));
    EXPECT_FALSE(ini.Load());
    EXPECT_TRUE(ini.ReadSections().isEmpty());
}

// A file that cannot be read gives false and an empty object instead of an exception, so a first
// start without settings needs no special handling.
TEST_F(IniTest, MissingOrUnusableFileLoadsEmpty) {
    TIniFile missing(Path("none.INI"));
    EXPECT_FALSE(missing.Load());
    EXPECT_TRUE(missing.ReadSections().isEmpty());

    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.INI"));
    TIniFile folder(Path("folder.INI"));
    EXPECT_FALSE(folder.Load());

    // a FIFO would block a plain open until someone writes to it
    ASSERT_EQ(::mkfifo(QFile::encodeName(Path("fifo.INI")).constData(), 0600), 0);
    TIniFile fifo(Path("fifo.INI"));
    EXPECT_FALSE(fifo.Load());
}

// Load() starts afresh on each call: the unsaved section Mine is lost by the first load, and A
// disappears once the file on disk holds just B.
TEST_F(IniTest, LoadReplacesEarlierContents) {
    TIniFile ini(WriteFile("[A]\nk=1\n"));
    ini.WriteString("Mine", "x", "y");
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadSections(), QStringList({"A"}));
    WriteFile("[B]\nm=2\n");
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadSections(), QStringList({"B"}));
}

// ---- saving ------------------------------------------------------------------

TEST_F(IniTest, SaveWritesUtf8WithLfAndBlankLinesBetweenSections) {
    TIniFile ini(Path());
    ini.WriteString("TfrmMain", "FormVersion", "0");
    ini.WriteString("TfrmMain", "OpenDialog_FileName", "/d/\xC3\xBC.hex");
    ini.WriteString("TfrmMain.MRUManager", "Item_0", "/d/a.bin");
    ini.Save();
    EXPECT_EQ(ReadFile(Path()), QByteArray("[TfrmMain]\nFormVersion=0\nOpenDialog_FileName=/d/"
                                           "\xC3\xBC.hex\n\n[TfrmMain.MRUManager]\n"
                                           "Item_0=/d/a.bin\n"));
}

TEST_F(IniTest, SaveOverExistingFileLeavesCompleteFileNoTempAndSameMode) {
    // The old file is far longer than the new one, so an overwrite without truncation would leave
    // a visible tail.
    WriteFile(QByteArray("[Old]\n") + QByteArray(100000, 'o') + "=1\n");
    // Mode 0640 is set explicitly so that a newly created file with default permissions would be
    // noticed after the save.
    ASSERT_EQ(::chmod(QFile::encodeName(Path()).constData(), 0640), 0);
    TIniFile ini(Path());
    ini.WriteString("New", "k", "v");
    ini.Save();
    EXPECT_EQ(ReadFile(Path()), QByteArray("[New]\nk=v\n"));
    // The listing includes hidden files, so a temporary file left beside the target would show up
    // here.
    EXPECT_EQ(Entries(dir.path()), QStringList({"kelvora.INI"}));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(Path()).constData(), &st), 0);
    // The mask 07777 removes the file-type bits and leaves the permissions for the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniTest, SaveCreatesMissingFolders) {
    const QString path = dir.filePath("config/kelvora/kelvora.INI");
    TIniFile ini(path);
    ini.WriteString("A", "k", "v");
    ini.Save();
    EXPECT_EQ(ReadFile(path), QByteArray("[A]\nk=v\n"));
}

TEST_F(IniTest, SaveThroughSymbolicLinkUpdatesItsTarget) {
    WriteFile("[A]\nk=old\n", "real.INI");
    // Replacing the path itself with a new file would turn the link into a regular file and leave
    // real.INI old. The checks below need both the link kept and its target updated.
    ASSERT_TRUE(QFile::link(Path("real.INI"), Path()));
    TIniFile ini(Path());
    ini.WriteString("A", "k", "new");
    ini.Save();
    EXPECT_TRUE(QFileInfo(Path()).isSymLink());
    EXPECT_EQ(ReadFile(Path("real.INI")), QByteArray("[A]\nk=new\n"));
}

TEST_F(IniTest, SaveUnderARegularFileThrowsCannotCreate) {
    // creating a folder under a regular file fails even for root
    const QString blocker = WriteFile("x", "blocker");
    const QString path = blocker + "/kelvora.INI";
    TIniFile ini(path);
    ini.WriteString("A", "k", "v");
    try {
        ini.Save();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Cannot create file " + path);
    }
    // The file that stands in the way must be unchanged after the failed attempt.
    EXPECT_EQ(ReadFile(blocker), QByteArray("x"));
}

TEST_F(IniTest, SaveOverAFolderThrowsAndLeavesIt) {
    // The inner folder makes kelvora.INI a folder with content, so it cannot be removed by a plain
    // rmdir to make room for the file.
    ASSERT_TRUE(QDir(dir.path()).mkpath("kelvora.INI/inside"));
    TIniFile ini(Path());
    ini.WriteString("A", "k", "v");
    EXPECT_THROW(ini.Save(), Exception);
    EXPECT_TRUE(QFileInfo(Path()).isDir());
    EXPECT_EQ(Entries(dir.path()), QStringList({"kelvora.INI"}));
}

// A folder that takes no new file: the file itself is rewritten.
TEST_F(IniTest, SaveIntoReadOnlyFolderRewritesTheFileInPlace) {
    WriteFile("[A]\nk=old\n");
    const QByteArray folder = QFile::encodeName(dir.path());
    // Without write permission on the folder no entry can be created or renamed in it, but the
    // existing file can still be opened for writing. That leaves rewriting in place as the way to
    // save.
    ASSERT_EQ(::chmod(folder.constData(), 0500), 0);
    const bool bypassed = ::access(folder.constData(), W_OK) == 0; // root ignores the mode
    if (bypassed) {
        ::chmod(folder.constData(), 0700);
        GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
    TIniFile ini(Path());
    ini.WriteString("A", "k", "new");
    // EXPECT, unlike ASSERT, lets the test continue after a failure, so the chmod below runs and
    // the temporary folder can be deleted.
    EXPECT_NO_THROW(ini.Save());
    ::chmod(folder.constData(), 0700);
    EXPECT_EQ(ReadFile(Path()), "[A]\nk=new\n");
    EXPECT_EQ(Entries(dir.path()), QStringList({"kelvora.INI"}));
}

// A file size limit makes the write itself fail, whoever runs the test.
class FileSizeLimit {
public:
    // Going over the limit raises SIGXFSZ, which by default ends the process, so the signal is
    // ignored before the limit drops and the write returns an error instead. Only the soft limit
    // is lowered; the hard one stays, so the destructor can raise the soft limit again without
    // special rights.
    explicit FileSizeLimit(rlim_t bytes) {
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
    }
    // Undoes the two steps in reverse order, so the signal is still ignored until the old limit is
    // back. Both settings apply to the whole process, so an object of this class should live as
    // briefly as possible.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    bool Ok() const { return ok_; }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
    // Stays false if the limit could not be set; a test has to check Ok() first, or a successful
    // save would be misread.
    bool ok_ = false;
};

TEST_F(IniTest, FailedWriteThrowsRemovesTempAndKeepsOldFileByteForByte) {
    const QByteArray old("[TfrmMain]\nFormVersion=0\nCommPort_BaudRate=br9600\n");
    WriteFile(old);
    TIniFile ini(Path());
    ASSERT_TRUE(ini.Load());
    // 65,536 characters cannot fit in the 4096 bytes allowed below, while the old file is far
    // smaller than the limit.
    ini.WriteString("TfrmMain", "Big", QString(64 * 1024, QLatin1Char('b')));
    {
        // The block ends the limit before the results are read and compared.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Ok());
        try {
            ini.Save();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), "Stream write error");
        }
    }
    EXPECT_EQ(ReadFile(Path()), old);
    EXPECT_EQ(Entries(dir.path()), QStringList({"kelvora.INI"}));
}

// ---- recent files ------------------------------------------------------------

class MRUTest : public ::testing::Test {
protected:
    // The window's own actions are recorded before the manager is created, so own is the state the
    // menu must return to whenever the list is empty.
    void SetUp() override {
        menu = std::make_unique<QMenu>("File");
        open = menu->addAction("Open file");
        save = menu->addAction("Save file");
        menu->addSeparator();
        exitAction = menu->addAction("Exit");
        own = menu->actions();
        mru = std::make_unique<TMRUManager>(menu.get());
        mru->OnClick = [this](const QString& name) { clicked << name; };
    }

    static QString Name(int i) { return QStringLiteral("/data/file%1.hex").arg(i); }

    // Adds file0 first, so the highest number is the newest. After AddNames(n), position i of the
    // list holds Name(n - 1 - i), as long as n is at most 10.
    void AddNames(int count) {
        for (int i = 0; i < count; ++i)
            mru->Add(Name(i));
    }

    // The menu's actions after the window's own items.
    QList<QAction*> Tail() const { return menu->actions().mid(own.size()); }

    std::unique_ptr<QMenu> menu;
    // Declared after menu and therefore destroyed before it; one test below turns that order round
    // on purpose.
    std::unique_ptr<TMRUManager> mru;
    QAction *open = nullptr, *save = nullptr, *exitAction = nullptr;
    QList<QAction*> own;
    QStringList clicked;
};

// Removing the last entry and clearing the list must both take the separator away, so the menu is
// compared with own after each.
TEST_F(MRUTest, SeparatorOnlyWhileTheListHasEntries) {
    EXPECT_EQ(menu->actions(), own);
    mru->Add("/a.bin");
    ASSERT_EQ(Tail().size(), 2);
    EXPECT_TRUE(Tail()[0]->isSeparator());
    EXPECT_EQ(Tail()[1], mru->MenuActions().at(0));
    mru->Remove("/a.bin");
    EXPECT_EQ(menu->actions(), own);
    AddNames(3);
    mru->Clear();
    EXPECT_TRUE(mru->Strings().isEmpty());
    EXPECT_TRUE(mru->MenuActions().isEmpty());
    EXPECT_EQ(menu->actions(), own);
}

TEST_F(MRUTest, ElevenNamesKeepTheTenMostRecentNewestFirst) {
    // The eleventh name pushes out the first: Name(10) is on top, Name(1) is last and Name(0) is
    // gone.
    AddNames(11);
    QStringList expected;
    for (int i = 10; i >= 1; --i)
        expected << Name(i);
    EXPECT_EQ(mru->Strings(), expected);
    EXPECT_FALSE(mru->Strings().contains(Name(0)));
    ASSERT_EQ(mru->MenuActions().size(), 10);
    EXPECT_EQ(mru->MenuActions().first()->text(), "&1\t" + Name(10));
}

TEST_F(MRUTest, CaptionsUsePositionAsAccessKeyThenTabAndFullName) {
    AddNames(10);
    // Access keys count from 1, so the tenth position needs a letter to remain a single character.
    const char* const keys[] = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "A"};
    const QList<QAction*> actions = mru->MenuActions();
    ASSERT_EQ(actions.size(), 10);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(actions[i]->text(), QStringLiteral("&%1\t%2").arg(keys[i], Name(9 - i))) << i;
    // the entries follow the separator at the end of the menu, the rest untouched
    const QList<QAction*> all = menu->actions();
    // Ten entries and one separator make the 11 additional actions.
    ASSERT_EQ(all.size(), own.size() + 11);
    EXPECT_EQ(all.mid(0, own.size()), own);
    EXPECT_TRUE(all[own.size()]->isSeparator());
    EXPECT_EQ(all.mid(own.size() + 1), actions);
    EXPECT_EQ(open->text(), "Open file");
    EXPECT_EQ(exitAction->text(), "Exit");
}

TEST_F(MRUTest, AmpersandInNameIsShownNotTakenAsAccessKey) {
    // A single & in a caption marks the access key, so it is doubled for display. The callback
    // must still receive the name with one &, which shows that the name is not taken from the
    // caption.
    mru->Add("/a&b.bin");
    EXPECT_EQ(mru->MenuActions().at(0)->text(), "&1\t/a&&b.bin");
    mru->MenuActions().at(0)->trigger();
    EXPECT_EQ(clicked, QStringList({"/a&b.bin"}));
}

struct AddCase {
    const char* name;
    std::vector<const char*> adds;
    std::vector<const char*> expected;
};

void PrintTo(const AddCase& c, std::ostream* os) {
    *os << c.name;
}

class MRUAdd : public MRUTest, public ::testing::WithParamInterface<AddCase> {};

// MovingTheOldestKeepsTen fills the list and then adds /1 again. The old position has to be given
// up without dropping another name, so /1 goes on top and /10 to /2 follow, still ten in all.
TEST_P(MRUAdd, ListAfterAdds) {
    for (const char* n : GetParam().adds)
        mru->Add(n);
    QStringList expected;
    for (const char* n : GetParam().expected)
        expected << n;
    EXPECT_EQ(mru->Strings(), expected);
    ASSERT_EQ(mru->MenuActions().size(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(mru->MenuActions()[i]->text().endsWith("\t" + expected[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MRUAdd,
    ::testing::Values(
        AddCase{"PresentNameMovesToTop", {"/a", "/b", "/c", "/a"}, {"/a", "/c", "/b"}},
        AddCase{"TopNameStays", {"/a", "/b", "/b"}, {"/b", "/a"}},
        AddCase{"CaseMatters", {"/a.hex", "/A.HEX"}, {"/A.HEX", "/a.hex"}},
        AddCase{"EmptyNameIgnored", {"/a", ""}, {"/a"}},
        AddCase{"MovingTheOldestKeepsTen",
                {"/1", "/2", "/3", "/4", "/5", "/6", "/7", "/8", "/9", "/10", "/1"},
                {"/1", "/10", "/9", "/8", "/7", "/6", "/5", "/4", "/3", "/2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MRUTest, ChoosingAnEntryCallsOnClickAndKeepsTheList) {
    AddNames(5);
    const QStringList before = mru->Strings();
    // With five names added, position 3 holds Name(1). Choosing it does not move it to the top;
    // that is left to the callback.
    mru->MenuActions().at(3)->trigger();
    EXPECT_EQ(clicked, QStringList({before[3]}));
    EXPECT_EQ(mru->Strings(), before);
}

TEST_F(MRUTest, OnClickMayReorderTheListFromInsideTheClick) {
    // the main window opens the file, which puts its name at the top again
    mru->OnClick = [this](const QString& name) {
        clicked << name;
        mru->Add(name);
    };
    AddNames(4);
    // The list is file3, file2, file1, file0, so position 2 is Name(1). Its callback changes the
    // list, and with it the menu, while the triggered action is still in the middle of its signal.
    mru->MenuActions().at(2)->trigger();
    // Carries out pending deleteLater() calls now, since no event loop runs here to do it. An
    // action deleted this way must not harm the checks that follow.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(clicked, QStringList({Name(1)}));
    EXPECT_EQ(mru->Strings(), QStringList({Name(1), Name(3), Name(2), Name(0)}));
    EXPECT_EQ(mru->MenuActions().at(0)->text(), "&1\t" + Name(1));
    EXPECT_EQ(menu->actions().size(), own.size() + 5);
}

TEST_F(MRUTest, MenuMayBeDestroyedFirst) {
    AddNames(3);
    // The manager outlives its menu from here on: it must go on keeping names but no longer touch
    // the menu or offer actions.
    menu.reset();
    mru->Add("/later");
    EXPECT_EQ(mru->Strings().first(), "/later");
    EXPECT_TRUE(mru->MenuActions().isEmpty());
}

class MRUIni : public MRUTest {
protected:
    QTemporaryDir dir;
    // Initialised from dir, so dir has to be declared before it.
    QString path = dir.filePath("kelvora.INI");
    const QString section = QStringLiteral("TfrmMain.MRUManager");
};

TEST_F(MRUIni, SaveWritesMostRecentAsItem0AndReplacesTheSection) {
    TIniFile ini(path);
    // Stands for an entry from an earlier, longer list. Saving has to clear the section first, or
    // Item_7 would reappear at the next load.
    ini.WriteString(section, "Item_7", "/stale");
    ini.WriteString("TfrmMain", "FormVersion", "0");
    for (const char* n : {"/x/1.bin", "/x/2.bin", "/x/3.hex"})
        mru->Add(n);
    mru->SaveToIni(ini, section);
    EXPECT_EQ(ini.ReadSection(section), QStringList({"Item_0", "Item_1", "Item_2"}));
    EXPECT_EQ(ini.ReadString(section, "Item_0", ""), "/x/3.hex");
    EXPECT_EQ(ini.ReadString(section, "Item_2", ""), "/x/1.bin");
    EXPECT_EQ(ini.ReadString("TfrmMain", "FormVersion", ""), "0");

    ini.Save();
    TIniFile back(path);
    ASSERT_TRUE(back.Load());
    // A manager without a menu is allowed and still keeps names. Equal lists after the trip show
    // that loading restores the order and does not reverse it.
    TMRUManager other(nullptr);
    other.LoadFromIni(back, section);
    EXPECT_EQ(other.Strings(), mru->Strings());
}

// Saving an empty list still has to remove old entries, or cleared names would come back at the
// next start.
TEST_F(MRUIni, EmptyListSavesNoEntries) {
    TIniFile ini(path);
    ini.WriteString(section, "Item_0", "/stale");
    mru->SaveToIni(ini, section);
    EXPECT_TRUE(ini.ReadSection(section).isEmpty());
}

TEST_F(MRUIni, LoadReadsPositionsNineToZeroAndSkipsEmptyValues) {
    TIniFile ini(path);
    ini.WriteString(section, "item_3", "/three");
    ini.WriteString(section, "Item_0", "/zero");
    ini.WriteString(section, "Item_1", "");
    ini.WriteString(section, "Item_9", "/nine");
    ini.WriteString(section, "Item_10", "/ten is beyond the capacity");
    ini.WriteString(section, "Item_5", "/zero"); // a repeat ends at its newest position
    mru->Add("/before");
    // Positions are read from 9 down to 0 and each name goes on top. That gives /nine, then /zero
    // from Item_5, then /three, and Item_0 finally moves /zero to the top. The empty Item_1 and
    // the out-of-range Item_10 add nothing, and /before is replaced.
    mru->LoadFromIni(ini, section);
    EXPECT_EQ(mru->Strings(), QStringList({"/zero", "/three", "/nine"}));
    ASSERT_EQ(mru->MenuActions().size(), 3);
    EXPECT_EQ(mru->MenuActions().at(1)->text(), "&2\t/three");
    EXPECT_EQ(Tail().size(), 4); // one separator, three entries
}

// A missing section leaves the list as it was, unlike a section that is present, which replaces
// it.
TEST_F(MRUIni, LoadWithoutTheSectionKeepsTheList) {
    TIniFile ini(path);
    ini.WriteString("TfrmMain", "Item_0", "/wrong section");
    mru->Add("/kept");
    mru->LoadFromIni(ini, section);
    EXPECT_EQ(mru->Strings(), QStringList({"/kept"}));
}

} // namespace
