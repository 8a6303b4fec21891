// Files that come to the window from outside: the command line, a drop, and
// names that do not say the format; the application's name and icon.
#include "common/ui/Command.h"
#include "common/ui/Dialogs.h"
#include "common/FileName.h"
#include "shell/MRUManager.h"
#include "shell/MainForm.h"
#include "shell/Startup.h"
#include "tests/support/HexRuleCases.h"
#include "tests/support/MainWindowTest.h"
#include "tests/support/RawFiles.h"

#include <QApplication>
#include <QDropEvent>
#include <QIcon>
#include <QMimeData>
#include <QUrl>
#include <deque>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Tests write real files into the fixture's folder, hand their names to the window by a call or a
// drop, then compare the image, CurrentFile and the message boxes collected in boxes. Answers put
// into boxes.answers before an action decide the questions it raises.
class OpenFiles : public MainWindowTest {
protected:
    // The name is taken as Latin-1 and goes to disk through EncodeFileName, the same conversion
    // the command line tests check. The returned path is what CurrentFile must equal after an
    // open.
    QString Write(const char* name, const QByteArray& bytes) {
        const QString p = dir.filePath(QString::fromLatin1(name));
        WriteRawFile(EncodeFileName(p), bytes);
        return p;
    }
    // QByteArray copies the bytes, so the result stays valid after a later load. With a null
    // Data() the count is forced to 0, which gives an empty array.
    QByteArray Bytes() const {
        return QByteArray(reinterpret_cast<const char*>(g->Data()), g->Data() ? g->DataCount() : 0);
    }
    // A drop of these URLs on the window, as the desktop delivers it; true
    // when the window took it.
    bool Drop(const QList<QUrl>& urls) {
        // The events keep only a pointer to the mime data, so it must outlive both sendEvent
        // calls.
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = w->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &enter);
        // A desktop sends no drop to a window that refused the drag, so a refusal here ends the
        // helper and counts as not taken.
        if (!enter.isAccepted()) return false;
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.get(), &drop);
        QApplication::processEvents(); // the open runs after the drop
        return drop.isAccepted();
    }
    static QUrl FileUrl(const QString& name) {
        // as a file manager writes it: every byte of the name percent-encoded
        QUrl u;
        u.setScheme(QStringLiteral("file"));
        // The slash is left unescaped to keep the folders apart, while a byte such as E9 becomes
        // %E9. TolerantMode reads that as an escape; the default DecodedMode would take the
        // percent sign literally and name another file.
        u.setPath(QString::fromLatin1(EncodeFileName(name).toPercentEncoding("/")),
                  QUrl::TolerantMode);
        return u;
    }
};

// ---------------------------------------------------------------------------
// The HEX rule: names and contents.

class HexRuleWindow : public OpenFiles, public ::testing::WithParamInterface<THexRuleCase> {};

// Runs the shared table through a real open. By-name cases must raise no confirmation; by-content
// cases must raise exactly one, and the default answer then loads the decoded image.
TEST_P(HexRuleWindow, TheFormatFollowsTheNameOrIsAsked) {
    const THexRuleCase& c = GetParam();
    const QByteArray content = c.Content();
    const QString p = Write(c.Name, content);
    // A start address set beforehand tells the two outcomes apart: a binary open keeps 0x1000, a
    // HEX open replaces it with RuleBase.
    g->SetBegAddr(0x1000);
    w->OpenImage(p); // the question's default answer: Yes, as Intel HEX
    const bool hex = c.Rule != THexRule::Binary;
    if (c.Rule == THexRule::ByContent) {
        // Fatal on failure, because boxes[0] is read right after.
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.boxes[0].Kind, mtConfirmation);
        EXPECT_EQ(boxes.boxes[0].Buttons, TMsgDlgButtons(mbYes | mbNo | mbCancel));
        EXPECT_TRUE(boxes.boxes[0].Text.startsWith(p + " holds Intel HEX records."))
            << boxes.boxes[0].Text.toStdString();
    } else {
        // an empty image has its own range-field box
        for (const TMessageBox& b : boxes.boxes)
            EXPECT_NE(b.Kind, mtConfirmation) << b.Text.toStdString();
    }
    EXPECT_EQ(Bytes(), hex ? RuleImage() : content);
    EXPECT_EQ(g->BegAddr(), hex ? RuleBase : 0x1000u);
    EXPECT_EQ(w->CurrentFile, p);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexRuleWindow, ::testing::ValuesIn(HexRuleCases()),
                         HexRuleCaseName);

// No loads the record text itself as bytes and makes it the current file. Cancel must leave the
// image, the current file and the recent list as they were.
TEST_F(OpenFiles, TheQuestionReadsAsBinaryOrCancels) {
    const QString p = Write("blink.txt", PlainRecords());
    boxes.answers = {mrNo};
    w->OpenImage(p);
    EXPECT_EQ(Bytes(), PlainRecords());
    EXPECT_EQ(w->CurrentFile, p);

    // These bytes match neither file, so an untouched image can be told from a reload of
    // blink.txt.
    Load({9, 8, 7});
    const QString other = Write("other.txt", LooseRecords());
    boxes.answers = {mrCancel};
    RunCommand([&] { w->OpenImage(other); }); // as the menu runs it
    // The list is not cleared between the two opens, so 2 means one question from each; a message
    // about the cancel would make it 3.
    EXPECT_EQ(boxes.boxes.size(), 2u);        // the question only
    EXPECT_EQ(Bytes(), QByteArray("\x09\x08\x07", 3));
    EXPECT_EQ(w->CurrentFile, p);
    EXPECT_EQ(w->MRUManager->Strings().first(), p);
}

// ---------------------------------------------------------------------------
// kelvora FILE

struct TArgsCase {
    // Becomes the gtest case name through the lambda below, so it must hold letters, digits or
    // underscores only.
    const char* Id;
    std::vector<const char*> Argv; // after the program's name
    TStartArgs::TKind Kind;
    // Expected names as raw bytes, because one of them is not valid UTF-8. Relative ones are
    // listed without the folder, which the test adds.
    std::vector<QByteArray> Files;
};

class StartArgs : public ::testing::TestWithParam<TArgsCase> {};

TEST_P(StartArgs, TheCommandLineIsRead) {
    const TArgsCase& c = GetParam();
    // The parser is given the program's name in front, as main receives it, so the case's own
    // arguments start at index 1.
    std::vector<const char*> argv{"kelvora"};
    argv.insert(argv.end(), c.Argv.begin(), c.Argv.end());
    const TStartArgs a = ParseStartArgs(int(argv.size()), argv.data());
    EXPECT_EQ(a.Kind, c.Kind) << a.Error.toStdString();
    std::vector<QByteArray> files;
    for (const QString& f : a.Files)
        files.push_back(EncodeFileName(f));
    // relative names from the current folder
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    std::vector<QByteArray> want;
    // In folder /home, demo.bin is expected as /home/demo.bin, while /tmp/fw.hex stays as it is.
    // Names are compared as text, so the files need not exist.
    for (const QByteArray& f : c.Files)
        want.push_back(f.startsWith('/') ? f : QByteArray(cwd) + '/' + f);
    EXPECT_EQ(files, want);
    // An error text must come with Usage and with no other kind.
    EXPECT_EQ(a.Error.isEmpty(), c.Kind != TStartArgs::Usage);
}

// Help wins even over a wrong option met before it. After "--" even --help is a file name. In the
// Qt case "-style" uses up "Fusion" as its value, so only fw.hex is left as a file.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartArgs,
    ::testing::Values(
        TArgsCase{"Nothing", {}, TStartArgs::Run, {}},
        TArgsCase{"OneFile", {"demo.bin"}, TStartArgs::Run, {"demo.bin"}},
        TArgsCase{"AbsoluteName", {"/tmp/fw.hex"}, TStartArgs::Run, {"/tmp/fw.hex"}},
        TArgsCase{"NotUtf8", {"caf\xE9.hex"}, TStartArgs::Run, {"caf\xE9.hex"}},
        TArgsCase{"Several", {"a.hex", "b.bin"}, TStartArgs::Run, {"a.hex", "b.bin"}},
        TArgsCase{"Help", {"--help"}, TStartArgs::Help, {}},
        TArgsCase{"ShortHelp", {"a.bin", "-h"}, TStartArgs::Help, {}},
        TArgsCase{"Version", {"--version"}, TStartArgs::Version, {}},
        TArgsCase{"HelpAfterAWrongOption", {"--bogus", "--help"}, TStartArgs::Help, {}},
        TArgsCase{"UnknownOption", {"--bogus", "a.bin"}, TStartArgs::Usage, {}},
        TArgsCase{"EmptyName", {""}, TStartArgs::Usage, {}},
        TArgsCase{"DashesEndOptions", {"--", "--help", "-x"}, TStartArgs::Run, {"--help", "-x"}},
        TArgsCase{"QtOptionsPassOver",
                  {"-style", "Fusion", "--platform=offscreen", "-reverse", "fw.hex"},
                  TStartArgs::Run,
                  {"fw.hex"}}),
    [](const ::testing::TestParamInfo<TArgsCase>& i) { return std::string(i.param.Id); });

TEST_F(OpenFiles, FilesOfTheCommandLineOpenAsOpenFileDoes) {
    // A lone E9 byte is not valid UTF-8, so this path only opens if decoding and encoding give the
    // same byte back.
    const QString p = dir.filePath(QString::fromUtf8("caf") + DecodeFileName("\xE9") + ".hex");
    WriteRawFile(EncodeFileName(p), PlainRecords());
    w->OpenFiles({p});
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Bytes(), RuleImage());
    EXPECT_EQ(w->CurrentFile, p);
    EXPECT_EQ(w->OpenDialogFileName, p);
    EXPECT_EQ(w->MRUManager->Strings().first(), p);

    // A missing file: the error box, and the window goes on as it was.
    const QString missing = dir.filePath("missing.bin");
    w->OpenFiles({missing});
    // The first open raised no box, so this one belongs to the missing file.
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Kind, mtError);
    EXPECT_EQ(boxes.boxes[0].Text, "Cannot open file " + missing + ".");
    EXPECT_EQ(w->CurrentFile, p);
    EXPECT_TRUE(w->isVisible());
}

TEST_F(OpenFiles, OfSeveralFilesTheFirstIsOpenedAndTheRestTold) {
    // The contents differ, so the image shows which file was opened: decoded records for a, the
    // letters bb for b.
    const QString a = Write("a.hex", PlainRecords()), b = Write("b.bin", "bb");
    w->OpenFiles({a, b});
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Kind, mtInformation);
    EXPECT_EQ(boxes.boxes[0].Text, "Only the first of the 2 files is opened: " + a);
    EXPECT_EQ(w->CurrentFile, a);
    EXPECT_EQ(Bytes(), RuleImage());
}

// ---------------------------------------------------------------------------
// Drops

TEST_F(OpenFiles, ADroppedFileOpensAsWithOpenFile) {
    // The blank and the E9 byte both have to survive percent-encoding in the URL, and .ihx must
    // count as a HEX name, since no question is expected.
    const QString p = dir.filePath(QString::fromUtf8("dropped ") + DecodeFileName("\xE9") + ".ihx");
    WriteRawFile(EncodeFileName(p), PlainRecords());
    ASSERT_TRUE(Drop({FileUrl(p)}));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Bytes(), RuleImage());
    EXPECT_EQ(w->CurrentFile, p);
    EXPECT_EQ(w->windowTitle(), "Kel-Vora: " + DisplayFileName(p));

    // records under another name: asked, as File > Open asks
    const QString txt = Write("blink.txt", PlainRecords());
    boxes.answers = {mrNo};
    ASSERT_TRUE(Drop({FileUrl(txt)}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Kind, mtConfirmation);
    EXPECT_EQ(Bytes(), PlainRecords());
}

TEST_F(OpenFiles, OfSeveralDroppedFilesTheFirstOpens) {
    const QString a = Write("a.bin", "first"), b = Write("b.bin", "second");
    // The drop is taken as a whole even though one file is used; the message counts the opened
    // file among the 2.
    ASSERT_TRUE(Drop({FileUrl(a), FileUrl(b)}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].Text, "Only the first of the 2 files is opened: " + a);
    EXPECT_EQ(Bytes(), "first");
}

TEST_F(OpenFiles, ADropOnUnsavedChangesAsksFirst) {
    for (int i = 0; i < 4; ++i)
        g->SetByte(i, uint8_t(i)); // changes, not saved
    const QString p = Write("fw.hex", PlainRecords());
    boxes.answers = {mrCancel};
    // The drop still reports success although the open is cancelled: taking the files and opening
    // them are separate steps.
    ASSERT_TRUE(Drop({FileUrl(p)}));
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to New?"});
    EXPECT_EQ(Bytes().left(4), QByteArray("\0\1\2\3", 4));
    EXPECT_TRUE(w->CurrentFile.isEmpty());

    // Emptied so that the next comparison sees the second question alone. It must be asked again,
    // because the cancel left the changes unsaved.
    boxes.Clear();
    boxes.answers = {mrDiscard};
    w->OpenFiles({p});
    EXPECT_EQ(boxes.Texts(), std::vector<QString>{"Save changes to New?"});
    EXPECT_EQ(Bytes(), RuleImage());
}

// A web address and an empty list must both be refused without a message, and the loaded bytes
// must stay.
TEST_F(OpenFiles, WhatIsNoLocalFileIsNotTaken) {
    Load({1, 2});
    EXPECT_FALSE(Drop({QUrl("https://example.org/fw.hex")}));
    EXPECT_FALSE(Drop({}));
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(Bytes(), QByteArray("\1\2", 2));
    EXPECT_TRUE(w->CurrentFile.isEmpty());
}

// ---------------------------------------------------------------------------
// The application

TEST_F(OpenFiles, TheApplicationHasItsNameTitleAndIcon) {
    SetUpApplication();
    EXPECT_EQ(QGuiApplication::desktopFileName(), "kelvora");
    EXPECT_EQ(ApplicationTitle(), "Kel-Vora");
    // drawn, not merely named: the SVG is built in and its plugin there
    EXPECT_FALSE(QApplication::windowIcon().pixmap(32, 32).isNull());
    // In Qt a widget with no icon of its own returns the application's, so the window can show the
    // icon without setting one.
    EXPECT_FALSE(w->windowIcon().pixmap(32, 32).isNull());
}

} // namespace
