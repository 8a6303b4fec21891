// Opening and saving image files through the real main window.
#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/FileName.h"
#include "files/ImageFile.h"
#include "files/RUtilites.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"
#include "tests/files/ToolSupport.h"
#include "tests/support/FileDialogs.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/RawFiles.h"
#include "tests/support/Responder.h"

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The same wording is expected for both ways over the limit: a binary file of 16777217 bytes, and
// a HEX file whose lowest and highest data addresses lie that far apart.
const QString TooLong = "File longer than 16 777 216 Byte!";

// Everything a failed command must leave as it was.
struct Snapshot {
    // A deep copy of the grid's bytes, so later changes to the grid cannot alter a snapshot
    // already taken.
    QByteArray bytes;
    // Counted in elements of the grid's current data size, not always in bytes.
    uint32_t begAddr;
    QString caption, currentFile;
    QStringList recent;
    // The defaulted comparison covers each member, so a field added here is checked by the tests
    // as soon as Take() fills it.
    bool operator==(const Snapshot&) const = default;
};

// The tests drive the window w and its current grid g and read the results back from there.
// Message boxes are collected in boxes and file dialogs are answered from dialogs, so nothing
// waits for a user. Clear boxes between steps when a test compares the whole list, since it
// otherwise keeps growing. Files go into the temporary folder dir.
class FileCommands : public MainWindowTest {
protected:
    QString Path(const QString& name) const { return dir.filePath(name); }
    QString Write(const QString& name, const QByteArray& bytes) {
        WriteAll(Path(name), bytes);
        return Path(name);
    }
    // The count is taken as 0 when the grid has no data pointer, so an empty image compares equal
    // to an empty QByteArray.
    static QByteArray Bytes(THexGrid* grid) {
        return QByteArray(reinterpret_cast<const char*>(grid->Data()),
                          grid->Data() ? grid->DataCount() : 0);
    }
    Snapshot Take() const {
        return {Bytes(g), g->BegAddr(), w->windowTitle(), w->CurrentFile, w->MRUManager->Strings()};
    }
    // A command as the window runs it: failures end in the error box.
    void Run(const std::function<void()>& fn) { RunCommand(fn); }
    // An image of distinct bytes so that leftovers show.
    void Seed(int count, uint8_t value = 0x55) {
        // One value fills the whole image, so a test should pick one that its file does not hold.
        // Editing this way also marks the image as changed: the Open action then asks about
        // saving, while a direct call of OpenImage does not.
        g->SetDataCount(count);
        for (int i = 0; i < count; ++i)
            g->SetByte(i, value);
    }
    QStringList TempLeftovers() const {
        // QDir::Hidden is needed because the names start with a dot. Subfolders are not searched,
        // so this tells only of files left directly in the test's folder.
        return QDir(dir.path()).entryList({".*.tmp"}, QDir::Files | QDir::Hidden);
    }

    // Answers are used up in order, with nullopt standing for Cancel, and each request is kept for
    // checking what the window proposed.
    ScriptedFileDialogs dialogs;
};

// Three bytes 01 02 03 at address 0010. The checksum makes the record sum to zero: 03+10+01+02+03
// = 19h, and 100h - 19h = E7h. The end record has no line break after it, which makes the text 30
// bytes long.
const QByteArray SmallHex = ":03001000010203E7\r\n:00000001FF";

} // namespace

// Every name gets the same content, so a difference in the result can come only from the name.
// Read as HEX it gives 3 bytes at 10h; read as binary it gives the 30 characters themselves at the
// base set before the load.
TEST_F(FileCommands, TheExtensionAloneChoosesTheFormat) {
    // The last suffix decides, in any letter case: "e.hex.bin" is binary, ".hex" alone counts as
    // HEX, and a folder called "dir.hex.d" has no say over the file "f" in it.
    const struct {
        const char* name;
        bool hex;
    } cases[] = {{"a.hex", true},  {"b.HEX", true},       {"c.Hex", true}, {".hex", true},
                 {"s.ihx", true},  {"t.IHex", true},      {"d.hx", false}, {"e.hex.bin", false},
                 {"noext", false}, {"dir.hex.d/f", false}};
    QDir(dir.path()).mkdir("dir.hex.d");
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = Write(c.name, SmallHex);
        // Set again in each round, because a HEX load moves the base to 10h while a binary load
        // has to leave 1000h alone.
        g->SetBegAddr(0x1000);
        // Records under a binary name are asked about: answered as binary.
        if (!c.hex) {
            // The answer must be queued before OpenImage asks. The boxes are not cleared between
            // rounds, so asked is a running total.
            boxes.answers.push_back(mrNo);
            ++asked;
        }
        w->OpenImage(p);
        EXPECT_EQ(boxes.boxes.size(), asked);
        EXPECT_EQ(g->DataCount(), c.hex ? 3 : SmallHex.size());
        EXPECT_EQ(g->BegAddr(), c.hex ? 0x10u : 0x1000u);
        EXPECT_EQ(Bytes(g), c.hex ? QByteArray("\1\2\3") : SmallHex);
        EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + p);
        EXPECT_EQ(w->CurrentFile, p);
        EXPECT_EQ(w->MRUManager->Strings().first(), p);
        // The status line counts in decimal and the count field in upper-case hexadecimal: for the
        // 30 byte binary they show "Size: 30 bytes" and "1E".
        EXPECT_EQ(w->StatusPanel0->text(), QString("Size: %1 bytes").arg(g->DataCount()));
        EXPECT_EQ(w->edCount->Text(), QString::number(g->DataCount(), 16).toUpper());
    }
    for (const TMessageBox& b : boxes.boxes)
        EXPECT_EQ(b.Kind, mtConfirmation) << b.Text.toStdString();
}

TEST_F(FileCommands, BinaryFilesKeepTheBaseAndTheSizeLimit) {
    g->SetBegAddr(0x1000);
    w->OpenImage(Write("empty.bin", {}));
    EXPECT_EQ(g->DataCount(), 0);
    // An image without bytes still keeps one row in the grid.
    EXPECT_EQ(g->RowCount(), 1);
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 0 bytes");
    // the range fields' own check on an empty image
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Value Begin > End !"});
    boxes.Clear();

    const QString big = Path("big.bin");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Growing the file by resize gives zeros without writing 16 MiB; the AB put at the start
        // then shows that real content was read. The block closes the file before the load, so the
        // buffered byte has reached it.
        ASSERT_TRUE(f.resize(16777216));
        f.seek(0);
        f.write("\xAB");
    }
    w->OpenImage(big);
    EXPECT_EQ(g->DataCount(), 16777216);
    EXPECT_EQ(g->GetByte(0), 0xAB);
    EXPECT_EQ(g->BegAddr(), 0x1000u);
    EXPECT_TRUE(boxes.boxes.empty());

    Seed(40);
    const Snapshot before = Take();
    // One byte over the limit. The seeded image from before has to survive the refusal.
    ASSERT_TRUE(QFile(big).resize(16777217));
    Run([&] { w->OpenImage(big); });
    ASSERT_EQ(boxes.boxes.size(), 1u); // the refusal, and no second box
    EXPECT_EQ(boxes.boxes[0].Text, TooLong);
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_EQ(Take(), before);
}

TEST_F(FileCommands, HexFilesPlaceTheirRecords) {
    w->OpenImage(Write("upper.hex", ":020000041234B4\n:10000000000102030405060708090A0B0C0D0E0F78\n"
                                    ":00000001FF"));
    // The type 04 record supplies the upper 16 bits of the address: 1234h shifted left by 16, plus
    // the data record's 0000, is 12340000h.
    EXPECT_EQ(g->BegAddr(), 0x12340000u);
    EXPECT_EQ(g->DataCount(), 16);
    EXPECT_EQ(g->GetByte(15), 0x0F);

    // Bytes between the records are undefined, FF, whatever DefaultData
    // says, and never what the previous image held at those indexes.
    const QByteArray gaps = ":100100000102030405060708090A0B0C0D0E0F1067\n"
                            ":10020000F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF0066\n:00000001FF";
    for (uint16_t fill : {uint16_t(0x00FF), uint16_t(0x1234)}) {
        SCOPED_TRACE(fill);
        // 300 bytes are more than the 272 the file makes, so each index of the new image held 55
        // before and a byte not filled by the load would show.
        Seed(300);
        g->SetDefaultData(fill);
        w->OpenImage(Write("gaps.hex", gaps));
        // The records cover 100h-10Fh and 200h-20Fh. From the first to the last address that is
        // 110h = 272 bytes, with indexes 16 to 255 belonging to no record.
        ASSERT_EQ(g->DataCount(), 272);
        EXPECT_EQ(g->BegAddr(), 0x100u);
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(g->GetByte(i), i + 1);
        // ASSERT stops at the first wrong byte instead of reporting up to 240 of them.
        for (int i = 16; i < 256; ++i)
            ASSERT_EQ(g->GetByte(i), 0xFF) << i;
        EXPECT_EQ(g->GetByte(256), 0xF1);
        // The last data byte is a real 00, next to an FF that is also real data, so the end of the
        // record is seen to be placed and not filled.
        EXPECT_EQ(g->GetByte(271), 0x00);
    }
    EXPECT_TRUE(boxes.boxes.empty());
}

// A HEX file's addresses count bytes; a word image's base counts words.
TEST_F(FileCommands, WordImagesMeetHexFilesAtByteAddresses) {
    // begAddr is in elements of the given size, so byte address 100h is 100h for bytes and 80h for
    // words. In the last case the data starts at byte 101h: the image begins at word 80h, which is
    // byte 100h, and its first byte is the filler FF.
    struct Case {
        TDataSize size;
        const char* text;
        uint32_t begAddr;
        QByteArray bytes; // the image after the load
    };
    const Case cases[] = {
        {dsByte, ":040100001122334451\r\n:00000001FF", 0x100, QByteArray("\x11\x22\x33\x44")},
        {dsWord, ":040100001122334451\r\n:00000001FF", 0x80, QByteArray("\x11\x22\x33\x44")},
        // data at an odd byte address: the word before is FF in its high byte
        {dsWord, ":0301010011223395\r\n:00000001FF", 0x80, QByteArray("\xFF\x11\x22\x33")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The size must be set before the load, as it decides how the file's byte address becomes
        // the grid's base.
        g->SetDataSize(c.size);
        w->OpenImage(Write("w.hex", c.text));
        EXPECT_EQ(g->BegAddr(), c.begAddr);
        EXPECT_EQ(Bytes(g), c.bytes);
        // Saved again, the bytes keep their byte addresses.
        w->SaveHexFile(Path("again.hex"), g);
        // Read back without the grid, so Base is the plain byte address from the file. In the odd
        // case it is 100h and no longer 101h, because the filler FF was saved as an ordinary byte.
        const TImageFile back = LoadImageFile(Path("again.hex"));
        EXPECT_EQ(back.Base, c.size == dsWord ? c.begAddr * 2 : c.begAddr);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(back.Data.data()), qsizetype(back.Data.size())),
                  c.bytes);
    }
    // Word addresses from 80000000h on have no byte address in a HEX file.
    g->SetDataSize(dsWord);
    // Twice 80000000h is 100000000h, one past the highest address that 32 bits can hold.
    g->SetBegAddr(0x80000000u);
    boxes.Clear();
    Run([&] { w->SaveHexFile(Path("high.hex"), g); });
    EXPECT_EQ(boxes.Texts(),
              std::vector<QString>{"The image runs past address FFFFFFFF and cannot be written as Intel HEX."});
    // The refusal must come without leaving anything on disk, neither the target nor a temporary
    // file.
    EXPECT_FALSE(QFile::exists(Path("high.hex")));
    EXPECT_TRUE(TempLeftovers().isEmpty());
}

TEST_F(FileCommands, HexSpanLimit) {
    // 0 .. FFFFFF is exactly 16 MiB; one byte more is refused.
    w->OpenImage(Write("full.hex", ":0100000011EE\n:0200000400FFFB\n:01FFFF0022DF\n"));
    // One byte at 0 and one at 00FFh:FFFFh, so the last index is FFFFFFh and the count 1000000h =
    // 16777216. Two tiny records are enough, since the limit is on the span of addresses and not
    // on the length of the text. Neither file here has an end record.
    EXPECT_EQ(g->DataCount(), 16777216);
    EXPECT_EQ(g->GetByte(16777215), 0x22);
    EXPECT_TRUE(boxes.boxes.empty());

    Seed(40);
    const Snapshot before = Take();
    Run([&] {
        // The upper half 0100h puts the second byte at 1000000h, which makes a span of 16777217
        // bytes.
        w->OpenImage(Write("over.hex", ":0100000011EE\n:020000040100F9\n:0100000022DD\n"));
    });
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, TooLong);
    EXPECT_EQ(Take(), before);
}

TEST_F(FileCommands, BadFilesChangeNothing) {
    // These three message texts are Russian and the others in the table are English. They are
    // compared whole, including the CR LF before the offending line and the full stop at the end.
    const QString checksum = QString::fromUtf8("Несовпадение контрольной суммы в HEX строке:");
    const QString data = QString::fromUtf8("Невозможна конвертация данных HEX строки:");
    const QString address = QString::fromUtf8("Невозможна конвертация адресной части HEX строки:");
    // In three cases a good record precedes the bad line, so data already read must not have
    // reached the grid when the load fails. PastFourGiB and TypeAbove05 carry correct checksums,
    // which leaves the address and the record type as the only reason for refusal: FFFFFFF8h plus
    // 16 bytes runs past FFFFFFFFh after eight of them.
    const struct {
        const char* name;
        QByteArray text;
        // Left empty when the message contains the file's path, which is known only inside the
        // loop.
        QString message;
    } cases[] = {
        {"Truncated", ":0100000011EE\n:03001000010203\n",
         checksum + "\r\n:03001000010203\r\nCRC=E7."},
        {"NotHex", ":0100000011EE\r\n:0300100001ZZ03E7\r\n", data + "\r\n:0300100001ZZ03E7."},
        {"WrongChecksum", ":0300100001020300\n", checksum + "\r\n:0300100001020300\r\nCRC=E7."},
        {"CountLongerThanLine", ":10001000010203E7\n", data + "\r\n:10001000010203E7."},
        {"AbsurdAddress", ":0300X000010203E7\n", address + "\r\n:0300X000010203E7."},
        {"PastFourGiB", ":02000004FFFFFC\n:10FFF80011111111111111111111111111111111E9\n",
         "Address beyond FFFFFFFF in HEX line:\r\n:10FFF80011111111111111111111111111111111E9."},
        {"TypeAbove05", ":0100000011EE\n:00000006FA\n",
         "Unsupported record type in HEX line:\r\n:00000006FA."},
        {"NoDataRecord", ":020000040001F9\n:00000001FF", ""},
    };
    // Values that none of the files would produce, so that a changed image, base or file name
    // cannot go unnoticed.
    Seed(40, 0x66);
    g->SetBegAddr(0x777);
    w->CurrentFile = "previous";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString p = Write(QString(c.name) + ".hex", c.text);
        const Snapshot before = Take();
        boxes.Clear();
        Run([&] { w->OpenImage(p); });
        ASSERT_EQ(boxes.boxes.size(), 1u);
        const QString want =
            c.message.isEmpty() ? "File " + p + " holds no Intel HEX data record." : c.message;
        EXPECT_EQ(boxes.boxes[0].Text, want);
        EXPECT_EQ(Take(), before);
    }
}

TEST_F(FileCommands, PathsThatCannotBeReadChangeNothing) {
    const QString fifo = Path("pipe.bin");
    // Opening a pipe for reading normally waits until a writer appears. A loader that simply
    // opened this path would hang the test rather than fail it.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Missing files are tried under both extensions, so the binary and the HEX way of loading are
    // covered. The folder itself is on the list because a folder can exist and still not be a
    // readable file.
    QStringList paths = {Path("missing.bin"), Path("missing.hex"), dir.path(), fifo,
                         Path("missing/x.hex")};
    if (geteuid() != 0) { // root reads anything
        const QString locked = Write("locked.hex", SmallHex);
        // An empty permission set is mode 0, which denies reading even to the owner.
        ASSERT_TRUE(QFile(locked).setPermissions({}));
        paths << locked;
    }
    Seed(10);
    for (const QString& p : paths) {
        SCOPED_TRACE(p.toStdString());
        const Snapshot before = Take();
        boxes.Clear();
        Run([&] { w->OpenImage(p); });
        ASSERT_EQ(boxes.boxes.size(), 1u);
        // One message serves every cause, whether the file is missing, of the wrong kind or
        // locked.
        EXPECT_EQ(boxes.boxes[0].Text, "Cannot open file " + p + ".");
        EXPECT_EQ(Take(), before);
    }
}

TEST_F(FileCommands, OpenFileAskForAFileAndRemembersIt) {
    const QString p = Write("pick.hex", SmallHex);
    w->OpenDialogFileName = "/somewhere/last.bin";
    // The first request is cancelled and the second one picks the file, so everything checked
    // between the two triggers shows what a cancel leaves alone.
    dialogs.answers = {std::nullopt, p};
    w->OpenFile->trigger(); // cancelled
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New");
    EXPECT_EQ(w->OpenDialogFileName, "/somewhere/last.bin");
    w->OpenFile->trigger();
    ASSERT_EQ(dialogs.requests.size(), 2u);
    // The cancelled request is examined, as it was made while the remembered name was still the
    // one set above.
    const TFileDialogRequest& r = dialogs.requests[0];
    EXPECT_FALSE(r.Save);
    EXPECT_EQ(r.InitialName, "/somewhere/last.bin");
    EXPECT_EQ(r.Filter, "Binari file (*.bin);;HEX file  (*.hex *.ihx *.ihex);;Any file (*)");
    EXPECT_EQ(r.FilterIndex, 0);
    EXPECT_EQ(w->OpenDialogFileName, p);
    EXPECT_EQ(w->CurrentFile, p);
    EXPECT_EQ(g->DataCount(), 3);
    EXPECT_EQ(w->OpenFile->shortcut(), QKeySequence(Qt::Key_F3));
}

TEST_F(FileCommands, SaveFileProposesTheCurrentFileAndWritesTheFormatOfTheName) {
    g->SetDataCount(32);
    for (int i = 0; i < 32; ++i)
        g->SetByte(i, 0xFF);
    // Chosen so that the 32 bytes cross a 64 KiB boundary: 8 bytes fit up to FFFFh and 24 follow
    // from 10000h.
    g->SetBegAddr(0xFFF8);

    // Cancel: nothing but the status line.
    w->StatusPanel0->setText("stale");
    // Even a cancelled save rewrites the status line, which is why "stale" has to be gone
    // afterwards.
    dialogs.answers = {std::nullopt};
    w->SaveFile->trigger();
    ASSERT_EQ(dialogs.requests.size(), 1u);
    EXPECT_TRUE(dialogs.requests[0].Save);
    EXPECT_TRUE(dialogs.requests[0].OverwritePrompt);
    EXPECT_EQ(dialogs.requests[0].InitialName, "");
    EXPECT_EQ(dialogs.requests[0].DefaultExt, "");
    EXPECT_EQ(dialogs.requests[0].Filter,
              "Binari file (*.bin);;HEX file  (*.hex *.ihx *.ihex);;Any file (*)");
    EXPECT_EQ(w->StatusPanel0->text(), "Size: 32 bytes");
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New*"  /* still unsaved */);
    EXPECT_TRUE(w->MRUManager->Strings().isEmpty());

    const QString hex = Path("out.HEX");
    dialogs.answers = {hex};
    w->SaveFile->trigger();
    // A data record's address has 16 bits, so the first one stops at FFFFh after 8 bytes. A type
    // 04 record then sets the upper half to 0001h, and the remaining 24 bytes follow as 16 and 8.
    // Bytes of FF are written like any others, and no line break follows the end record.
    EXPECT_EQ(ReadAll(hex),
              ":08FFF800FFFFFFFFFFFFFFFF09\r\n:020000040001F9\r\n"
              ":10000000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00\r\n:08001000FFFFFFFFFFFFFFFFF0\r\n"
              ":00000001FF");
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + hex);
    EXPECT_EQ(w->CurrentFile, hex);
    EXPECT_EQ(w->SaveDialogFileName, hex);
    EXPECT_EQ(w->MRUManager->Strings(), QStringList{hex});

    const QString bin = Path("out.hex.bin");
    dialogs.answers = {bin};
    w->SaveFile->trigger();
    // The next save proposes the file saved last, although the user now picks another name and
    // with it another format.
    EXPECT_EQ(dialogs.requests.back().InitialName, hex);
    // A binary file holds the bytes alone; the base address FFF8h is not stored in it.
    EXPECT_EQ(ReadAll(bin), QByteArray(32, '\xFF'));
    EXPECT_EQ(w->MRUManager->Strings(), QStringList({bin, hex}));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(w->SaveFile->shortcut(), QKeySequence(Qt::Key_F9));
}

TEST_F(FileCommands, RoundTrips) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    QRandomGenerator rng(1);
    for (TDataSize size : {dsByte, dsWord}) {
        SCOPED_TRACE(size);
        g->SetDataSize(size);
        g->SetDataCount(100001);
        for (int i = 0; i < 100001; ++i)
            g->SetByte(i, uint8_t(rng.bounded(256)));
        // An odd base that is not a multiple of 16, with enough data to cross 64 KiB boundaries in
        // both sizes. For words it stands for byte address 3FFE2h.
        g->SetBegAddr(0x0001FFF1);
        // Taken from the grid and not from the loop, so the comparison uses what the grid really
        // holds after an odd count was asked for.
        const QByteArray bytes = Bytes(g);

        w->SaveHexFile(Path("r.hex"), g);
        // Image and base are overwritten before the file is opened, so a load that did nothing
        // could not pass.
        Seed(5);
        g->SetBegAddr(0);
        w->OpenImage(Path("r.hex"));
        EXPECT_EQ(Bytes(g), bytes);
        EXPECT_EQ(g->BegAddr(), 0x0001FFF1u);
        EXPECT_EQ(g->DataSize(), size);

        w->SaveBinFile(Path("r.bin"), g);
        Seed(5);
        // A binary file carries no address, so this new base is the one expected after the load,
        // not the one the image had when it was saved.
        g->SetBegAddr(0x4000);
        w->OpenImage(Path("r.bin"));
        EXPECT_EQ(Bytes(g), bytes);
        EXPECT_EQ(g->BegAddr(), 0x4000u);
    }
    // Only the current grid is ever touched.
    EXPECT_EQ(w->HexGrid_EE->DataCount(), 256);
    EXPECT_EQ(w->HexGrid_EE->BegAddr(), 0u);
}

TEST_F(FileCommands, SavingNeverDestroysThePreviousFile) {
    Seed(64, 0x42);
    const QByteArray old = "the previous file, byte for byte";
    const QString target = Write("keep.bin", old);
    // Mode 0640, checked again at the end of the test after a successful save.
    ASSERT_TRUE(QFile(target).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                             QFileDevice::ReadGroup));

    // A full disk: the file size limit makes the write fail part-way.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error that the program can report.
    const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered, so it can be raised again without special rights. The image
    // has 64 bytes, so 16 are too few for it.
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    dialogs.answers = {target};
    w->SaveFile->trigger();
    // Limit and signal are put back before anything is checked, so that a failing assertion cannot
    // leave them in force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldSignal);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, "Stream write error.");
    // The old content must be whole, not cut short: the failed write may not have touched the
    // target itself.
    EXPECT_EQ(ReadAll(target), old);
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: New*"  /* still unsaved */);
    EXPECT_TRUE(w->MRUManager->Strings().isEmpty());
    EXPECT_TRUE(TempLeftovers().isEmpty()) << TempLeftovers().join(' ').toStdString();

    // Places no file can be made in.
    boxes.Clear();
    // A folder that does not exist, a path that is itself a folder, and a path that leads through
    // an ordinary file.
    for (const QString& p : {Path("no/such/dir.bin"), dir.path(), Path("keep.bin/inside.hex")}) {
        SCOPED_TRACE(p.toStdString());
        boxes.Clear();
        dialogs.answers = {p};
        w->SaveFile->trigger();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].Text, "Cannot create file " + p + ".");
        EXPECT_EQ(w->CurrentFile, "");
    }

    // A good save replaces the content and keeps the permissions.
    boxes.Clear();
    dialogs.answers = {target};
    w->SaveFile->trigger();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ReadAll(target), QByteArray(64, 0x42));
    struct stat st {};
    ASSERT_EQ(stat(QFile::encodeName(target).constData(), &st), 0);
    // The mask drops the file type and keeps the permission bits. 0640 is the mode set at the
    // start, not whatever a newly created file would get.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(TempLeftovers().isEmpty());
}

TEST_F(FileCommands, SavingThroughLinksAndLongNames) {
    Seed(8, 0x11);
    const QString real = Write("real.bin", "old");
    const QString link = Path("link.bin"), chain = Path("chain.bin");
    ASSERT_TRUE(QFile::link(real, link));
    ASSERT_TRUE(QFile::link("link.bin", chain)); // relative, and a link to a link
    // The path leads from chain.bin over link.bin to real.bin. Replacing the name that was passed
    // in would turn chain.bin into a plain file and leave real.bin with its old content.
    w->SaveBinFile(chain, g);
    EXPECT_TRUE(QFileInfo(chain).isSymLink());
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_EQ(ReadAll(real), QByteArray(8, 0x11));

    // A name as long as the file system takes leaves no room for a suffix.
    const QString longName = Path(QString(251, 'n') + ".hex");
    // The name has 251 + 4 = 255 characters, the usual limit for one name on Linux file systems,
    // so a temporary name made by lengthening it could not be created.
    w->SaveHexFile(longName, g);
    EXPECT_EQ(ReadAll(longName), ":08000000111111111111111170\r\n:00000001FF");

    // A loop of links leads to no file.
    ASSERT_TRUE(QFile::link("loop2", Path("loop1")));
    ASSERT_TRUE(QFile::link("loop1", Path("loop2")));
    // Each link names the other, so following them has to end in the ordinary refusal instead of
    // going round forever.
    Run([&] { w->SaveBinFile(Path("loop1"), g); });
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Cannot create file " + Path("loop1") + "."});
    EXPECT_TRUE(QFileInfo(Path("loop2")).isSymLink());
    EXPECT_TRUE(TempLeftovers().isEmpty());
}

// Renaming could replace a file that may not be written; it stays refused.
TEST_F(FileCommands, SavingRefusesAFileThatMayNotBeWritten) {
    Seed(8, 0x11);
    const QString target = Write("readonly.bin", "old");
    // Mode 0444, so not even the owner may write to it.
    ASSERT_TRUE(QFile(target).setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup |
                                             QFileDevice::ReadOther));
    // Root writes anything: try it as an ordinary user in a folder open to all.
    struct AsUser {
        // Starts as "the tests run as root" and becomes "the user was switched", so that the
        // destructor undoes only what the constructor has done.
        bool root = geteuid() == 0;
        AsUser(const QString& folder) {
            if (root)
                root =
                    chmod(QFile::encodeName(folder).constData(), 0777) == 0 && seteuid(65534) == 0;
        }
        ~AsUser() {
            // If root cannot be regained, the remaining tests would run as the wrong user, so the
            // whole run is stopped.
            if (root && seteuid(0) != 0) std::abort();
        }
    };
    {
        // The guard lives only for the save; the checks below run as the original user again.
        const AsUser user(dir.path());
        dialogs.answers = {target};
        w->SaveFile->trigger();
    }
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Cannot create file " + target + "."});
    EXPECT_EQ(ReadAll(target), "old");
    EXPECT_EQ(w->CurrentFile, "");
    EXPECT_TRUE(w->MRUManager->Strings().isEmpty());
    EXPECT_TRUE(TempLeftovers().isEmpty());
}

// ---- a file that changes between the two passes ---------------------------

namespace {

struct ChangeCase {
    const char* name;
    // Takes the path as encoded bytes because the cases pass it to POSIX calls.
    std::function<void(const QByteArray& path)> change;
};

class ChangedBetweenPasses : public FileCommands, public ::testing::WithParamInterface<ChangeCase> {
protected:
    void TearDown() override {
        // The hook is static and holds references to locals of the test body. Left set, it would
        // be called by a later test's load after those locals are gone.
        TReadFile::BetweenPasses = nullptr;
        FileCommands::TearDown();
    }
};

void AppendTo(const QByteArray& path, const QByteArray& bytes) {
    // Neither O_CREAT nor O_TRUNC is given, so the file must exist and keeps the bytes it has.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::close(fd);
}

} // namespace

TEST_P(ChangedBetweenPasses, TheLoadFailsAndChangesNothing) {
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // 4096 bytes make 256 records of 45 characters each, line ends included, far more text than
    // the 2000 bytes that one case cuts it down to.
    const QString p = Write("changing.hex", ImageToHexText(data.data(), int(data.size()), 0x100));
    Seed(40, 0x66);
    g->SetBegAddr(0x777);
    w->CurrentFile = "previous";
    const Snapshot before = Take();
    int calls = 0;
    TReadFile::BetweenPasses = [&](const QString& name) {
        ++calls;
        EXPECT_EQ(name, p);
        // Runs inside OpenImage, after the first pass over the file and before the second.
        GetParam().change(QFile::encodeName(name));
    };
    Run([&] { w->OpenImage(p); });
    // Makes sure that the change really happened during the load, and only once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"File " + p + " changed while it was read."});
    EXPECT_EQ(Take(), before);
}

// Cutting at 2000 leaves 44 full lines and 20 characters of the next, so the text ends inside a
// record. The text appended by Grows is a valid record, so syntax alone gives no cause to refuse
// it.
INSTANTIATE_TEST_SUITE_P(
    FileCommands, ChangedBetweenPasses,
    ::testing::Values(
        ChangeCase{"Shrinks", [](const QByteArray& p) { ASSERT_EQ(::truncate(p, 2000), 0); }},
        ChangeCase{"Emptied", [](const QByteArray& p) { ASSERT_EQ(::truncate(p, 0), 0); }},
        ChangeCase{"Grows", [](const QByteArray& p) { AppendTo(p, "\r\n:0100000011EE\r\n"); }},
        // same size, other bytes; the clock has ticked since it was opened
        ChangeCase{
            "RewrittenInPlace",
            [](const QByteArray& p) {
                const int fd = ::open(p.constData(), O_WRONLY);
                ASSERT_GE(fd, 0);
                // Offset 9 is the first data digit of the first record, after the colon, two
                // digits of count, four of address and two of type. The first byte, 00, becomes FF
                // and its checksum no longer fits, yet the message expected is the one about the
                // changed file.
                ASSERT_EQ(::pwrite(fd, "FF", 2, 9), 2);
                struct stat st {};
                ASSERT_EQ(::fstat(fd, &st), 0);
                // The modification time is moved on by a whole second, because a write soon after
                // the opening could fall within the same clock tick and leave the time looking
                // unchanged.
                const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
                ASSERT_EQ(::futimens(fd, times), 0);
                ::close(fd);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what editors put around records ---------------------------------------

namespace {

struct LinesCase {
    const char* name;
    QByteArray text;
    QByteArray bytes; // from address 0
    QString warning;  // empty: no box
};

class RecordLines : public FileCommands, public ::testing::WithParamInterface<LinesCase> {};

} // namespace

TEST_P(RecordLines, LoseNoRecordAndTellOfSkippedLinesOnce) {
    const LinesCase& c = GetParam();
    Seed(40, 0x66);
    const QString p = Write("lines.hex", c.text);
    QString captionAtBox;
    // Replaces the fixture's handler in order to note the window title at the moment the box
    // appears, which cannot be learned afterwards. The boxes still go into the same list.
    const MessageHandler prev = SetMessageHandler([&](const TMessageBox& b) {
        boxes.boxes.push_back(b);
        captionAtBox = w->windowTitle();
        return int(mrOk);
    });
    Run([&] { w->OpenImage(p); });
    // Put back before the checks, since an assertion may leave the function and the handler refers
    // to its locals.
    SetMessageHandler(prev);
    EXPECT_EQ(Bytes(g), c.bytes);
    EXPECT_EQ(g->BegAddr(), 0u);
    if (c.warning.isEmpty()) {
        // The text after << is evaluated only when the check fails, so Texts()[0] is not reached
        // with an empty list.
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts()[0].toStdString();
        return;
    }
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, c.warning);
    EXPECT_EQ(boxes.boxes[0].Kind, mtWarning);
    EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbOK));
    EXPECT_EQ(captionAtBox, "Kel-Vora: " + p); // after the load
}

// A line of blanks alone does not count as skipped. In the last case ";", "xyz" and "-- end" make
// the three skipped lines, and the record after the end record is still loaded, which is where the
// 22 comes from.
INSTANTIATE_TEST_SUITE_P(
    FileCommands, RecordLines,
    ::testing::Values(
        LinesCase{"ByteOrderMark",
                  "\xEF\xBB\xBF:0100000011EE\r\n:0100010022DC\r\n:00000001FF",
                  "\x11\x22",
                  {}},
        LinesCase{"BlanksAroundRecords",
                  " :0100000011EE \r\n\t:0100010022DC\t\r\n  \r\n",
                  "\x11\x22",
                  {}},
        LinesCase{"LowerCaseChecksums", ":0100000011ee\n:0100010022dc\n", "\x11\x22", {}},
        LinesCase{"LinesThatAreNoRecord",
                  "; made by hand\n:0100000011EE\nxyz\n:00000001FF\n:0100010022DC\n-- end",
                  "\x11\x22", "3 lines were not records and were skipped"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- names that are not UTF-8 ----------------------------------------------

namespace {

struct ByteNameCase {
    const char* name;
    QByteArray file; // inside the temporary folder; a folder in it is made
};

class ByteNames : public FileCommands, public ::testing::WithParamInterface<ByteNameCase> {};

} // namespace

TEST_P(ByteNames, OpenSaveAndRecentFilesKeepTheBytes) {
    // Built from bytes throughout, since passing the name through an ordinary QString conversion
    // would already lose what the test is about.
    const QByteArray raw = QFile::encodeName(dir.path()) + '/' + GetParam().file;
    const qsizetype slash = GetParam().file.lastIndexOf('/');
    if (slash > 0) {
        ASSERT_EQ(::mkdir(raw.left(raw.lastIndexOf('/')).constData(), 0755), 0);
    }
    const QString exact = DecodeFileName(raw);
    // The decoded name must turn back into the very same bytes; the rest of the test relies on it.
    ASSERT_EQ(EncodeFileName(exact), raw);
    // Invalid bytes become the replacement character here, so the original name cannot be computed
    // back from this string alone.
    const QString asTheDialogGivesIt = QString::fromUtf8(raw); // what Qt makes of the bytes
    const bool hex = IsHexFileName(exact);
    const std::vector<uint8_t> data = {1, 2, 3, 0xFE};
    const QByteArray want = hex ? ImageToHexText(data.data(), 4, 0x100)
                                : QByteArray(reinterpret_cast<const char*>(data.data()), 4);

    // Saved over the file chosen in the dialog.
    WriteRawFile(raw, "old");
    // The file already exists under its raw name at this point, with other content, so the save
    // has a real file to match the dialog's name with and visibly overwrites it.
    Load(data, dsByte, 0x100);
    dialogs.answers = {asTheDialogGivesIt};
    w->SaveFile->trigger();
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.Texts()[0].toStdString();
    EXPECT_EQ(ReadRawFile(raw), want);
    EXPECT_EQ(w->CurrentFile, exact);
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + DisplayFileName(exact));
    EXPECT_EQ(w->MRUManager->Strings(), QStringList{exact});

    // Opened through the dialog.
    Seed(10);
    g->SetBegAddr(0x100);
    dialogs.answers = {asTheDialogGivesIt};
    w->OpenFile->trigger(); // the changed image is let go first, named as the caption names it
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to " + DisplayFileName(exact) + "?"});
    boxes.Clear();
    // These are the saved bytes and not the ten seeded ones, so the changes were dropped and not
    // written over the file before it was opened.
    EXPECT_EQ(Bytes(g), QByteArray(reinterpret_cast<const char*>(data.data()), 4));
    EXPECT_EQ(w->CurrentFile, exact);
    EXPECT_EQ(w->OpenDialogFileName, exact);

    // The recent files: the settings file holds the bytes, and they come back.
    w->close();
    // From here until g is set again below, it points into a window that no longer exists and must
    // not be used.
    w.reset();
    EXPECT_TRUE(ReadRawFile(QFile::encodeName(dir.filePath("kelvora.INI")))
                    .contains("\nItem_0=" + raw + "\n"));
    // A file whose name is the one Qt would make of the bytes is another file.
    const QByteArray lookalike = asTheDialogGivesIt.toUtf8();
    // With both files present, opening the wrong one would no longer fail but silently give the
    // bytes of "other". In the folder case the folder's name differs as well and has to be made
    // first.
    if (lookalike != raw) {
        if (slash > 0) ::mkdir(lookalike.left(lookalike.lastIndexOf('/')).constData(), 0755);
        WriteRawFile(lookalike, "other");
    }
    // A second window on the same settings file stands for the next start of the program.
    w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    g = w->HexGrid_Code;
    ASSERT_EQ(w->MRUManager->Strings(), QStringList{exact});
    ASSERT_EQ(w->MRUManager->MenuActions().size(), 1);
    EXPECT_EQ(w->MRUManager->MenuActions()[0]->text(), "&1\t" + DisplayFileName(exact));
    Seed(10);
    w->MRUManager->MenuActions()[0]->trigger();
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to New?"});
    boxes.Clear();
    EXPECT_EQ(Bytes(g), QByteArray(reinterpret_cast<const char*>(data.data()), 4));
    EXPECT_EQ(w->CurrentFile, exact);
    if (lookalike != raw) {
        // Neither the new window nor the recent files command may have written to the similarly
        // named file.
        EXPECT_EQ(ReadRawFile(lookalike), "other");
    }
}

// A lone E9 is a Latin-1 letter but an incomplete sequence in UTF-8. ED A0 80 would encode a
// surrogate, which UTF-8 forbids, and E2 82 lacks the last of its three bytes.
INSTANTIATE_TEST_SUITE_P(FileCommands, ByteNames,
                         ::testing::Values(ByteNameCase{"Latin1Hex", "lat\xe9.hex"},
                                           ByteNameCase{"Latin1Bin", "out\xe9.bin"},
                                           ByteNameCase{"Latin1Folder", "dir\xe9/x.bin"},
                                           ByteNameCase{"EncodedSurrogate", "\xed\xa0\x80.hex"},
                                           ByteNameCase{"CutSequence", "cut\xe2\x82.bin"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- addresses and sizes at the limits ----------------------------------------

namespace {

struct HighImage {
    const char* name;
    TDataSize ds;
    uint32_t base;                   // the image's, in elements
    // Hexadecimal without leading zeros, counted in elements, with end as the last element and not
    // the one after it.
    const char *begin, *end, *count; // the range fields after the load
};

// Without this gtest prints a parameter as its raw bytes, including pointer values that say
// nothing to the reader.
void PrintTo(const HighImage& c, std::ostream* os) {
    *os << c.name;
}

class HighBase : public FileCommands, public ::testing::WithParamInterface<HighImage> {};

// A HEX file with extended address 1234h: the range fields show its real
// addresses, so "Update grid range" keeps the image, and a cut is undone.
TEST_P(HighBase, RangeFieldsShowTheImageAndUpdateKeepsIt) {
    const HighImage& c = GetParam();
    g->SetDataSize(c.ds);
    w->OpenImage(Write("high.hex", ":020000041234B4\r\n"
                                   ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
                                   ":00000001FF"));
    const QByteArray loaded = Bytes(g);
    ASSERT_EQ(loaded.size(), 16);
    ASSERT_EQ(g->BegAddr(), c.base);
    EXPECT_EQ(w->edBegin->Text(), c.begin);
    EXPECT_EQ(w->edEnd->Text(), c.end);
    EXPECT_EQ(w->edCount->Text(), c.count);

    // Pressed with the fields untouched: a field that had lost the upper half of the address would
    // move or cut the image here.
    w->sbUpdateGridRange->click();
    EXPECT_EQ(Bytes(g), loaded);
    EXPECT_EQ(g->BegAddr(), c.base);

    // The end is inclusive, so base to base + 1 is two elements: 2 bytes, or 4 for words.
    w->edEnd->SetValue(c.base + 1);
    w->sbUpdateGridRange->click();
    EXPECT_EQ(g->DataCount(), c.ds == dsByte ? 2 : 4);
    // A single undo has to bring back both the bytes that were cut off and the base.
    g->Document().Undo();
    EXPECT_EQ(Bytes(g), loaded);
    EXPECT_EQ(g->BegAddr(), c.base);
    EXPECT_TRUE(boxes.boxes.empty());
}

// The same 16 bytes in both sizes. For words the byte address 12340000h is halved to 91A0000h, and
// the count drops from 10h to 8.
INSTANTIATE_TEST_SUITE_P(Files, HighBase,
                         ::testing::Values(HighImage{"Bytes", dsByte, 0x12340000, "12340000", "1234000F", "10"},
                                           HighImage{"Words", dsWord, 0x091A0000, "91A0000", "91A0007", "8"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LargeImage {
    const char* name;
    TDataSize ds;
    // First and last element, both included; a word image has twice as many bytes as elements.
    int64_t begin, end;
    const char* file;
    // In bytes, whatever the element size is.
    int count;         // the image "Update grid range" leaves
    const char* boxes; // its refusal, or none
};

void PrintTo(const LargeImage& c, std::ostream* os) {
    *os << c.name;
}

class LargestImage : public FileCommands, public ::testing::WithParamInterface<LargeImage> {};

// No command makes an image that Open refuses: what F9 saves opens again.
TEST_P(LargestImage, WhatUpdateMakesSaveAndOpenTakeBack) {
    const LargeImage& c = GetParam();
    g->SetDataSize(c.ds);
    Seed(256, 0x5A);
    w->edBegin->SetValue(c.begin);
    w->edEnd->SetValue(c.end);
    w->sbUpdateGridRange->click();
    // After a refusal the seeded 256 bytes are still the image, and the rest of the test saves and
    // opens those.
    EXPECT_EQ(boxes.Texts(), c.boxes ? std::vector<QString>{c.boxes} : std::vector<QString>{});
    ASSERT_EQ(g->DataCount(), c.count);
    // Marks the very last byte, so an image that loses its end on the way through the file does
    // not compare equal.
    g->SetByte(c.count - 1, 0xA5);
    const QByteArray made = Bytes(g);
    const uint32_t beg = g->BegAddr();
    boxes.Clear();

    dialogs.answers.push_back(Path(c.file));
    Run([&] { w->SaveFileExecute(); });
    // Shrinks the image so that the comparison below can succeed only if the file was really
    // loaded.
    g->SetDataCount(1);
    Run([&] { w->OpenImage(Path(c.file)); });
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{});
    // Compared inside EXPECT_TRUE so that a failure does not print two images of up to 16 MiB.
    EXPECT_TRUE(Bytes(g) == made);
    // The base can be checked only for HEX, because a binary file does not record it.
    if (IsHexFileName(c.file)) {
        EXPECT_EQ(g->BegAddr(), beg);
    }
}

// Words 0 to FFFFFFh are 16777216 elements and so 32 MiB, which is refused. Words 1000000h to
// 17FFFFFh are 800000h elements, exactly 16777216 bytes, the largest image that can also be opened
// again.
INSTANTIATE_TEST_SUITE_P(
    Files, LargestImage,
    ::testing::Values(LargeImage{"WordsOf32MiB", dsWord, 0, 0xFFFFFF, "words.bin", 256,
                                 "Image larger than 16 777 216 Byte!"},
                      LargeImage{"LargestAbove16Mi", dsWord, 0x1000000, 0x17FFFFF, "largest.hex",
                                 16777216, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
