// The about box (gradient, closing only through OK) and the message window
// (multi-line text painted at once, no way for the user to close it).
#include "shell/About.h"
#include "common/ui/MessageForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpontaneKeyEvent>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Checks the two windows from outside: it builds or opens them, sends real Qt events, then reads
// back geometry, flags, pixels and visibility. Expected colours come from AboutGradientRows, which
// is first tested by itself and then compared with pixels grabbed from the shown box. UserClose
// and PressKey play the user, while PaintCounter and InkOf measure what the message window has
// painted. The PrintTo overloads make GoogleTest print values and case names readably in failures.
// The one state shared between tests is the static ShowModalHook, which the AboutBox fixture
// clears after each test.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const QColor& c, std::ostream* os) {
    *os << "rgb(" << c.red() << "," << c.green() << "," << c.blue() << ")";
}

namespace {

// A close request as the window system sends it when the user asks.
bool UserClose(QWidget* w) {
    // A QCloseEvent starts out accepted, so false comes back only when the widget has called
    // ignore() on it.
    QCloseEvent ev;
    // The spontaneous flag is what tells a request of the window system from one the program makes
    // with close().
    QSpontaneKeyEvent::setSpontaneous(&ev);
    QApplication::instance()->notify(w, &ev);
    return ev.isAccepted();
}

void PressKey(QWidget* dlg, Qt::Key key) {
    // The key goes to the focused widget when that lies inside the dialog, as real typing would.
    // Otherwise, with no focus or focus in another window, the dialog itself gets it.
    QWidget* target = QApplication::focusWidget();
    QTest::keyClick(target && dlg->isAncestorOf(target) ? target : dlg, key);
}

int Blue(const QColor& c) {
    return c.blue();
}

// ---- the gradient ----

struct GradientCase {
    const char* name;
    int height;
    int bandHeight;              // rows per band
    // What the whole bands leave over: 600 rows make 255 bands of 2, which is 510 rows, so 90
    // remain.
    int leftover;                // rows at the bottom in the end colour
    std::vector<int> firstBlues; // blue of the first bands, top down
};

void PrintTo(const GradientCase& c, std::ostream* os) {
    *os << c.name;
}

class AboutGradient : public ::testing::TestWithParam<GradientCase> {};

TEST_P(AboutGradient, BandsFallFromBlueToBlack) {
    const GradientCase& c = GetParam();
    const std::vector<QColor> rows = AboutGradientRows(c.height);
    ASSERT_EQ(static_cast<int>(rows.size()), c.height);
    for (const QColor& q : rows) {
        EXPECT_EQ(q.red(), 0);
        EXPECT_EQ(q.green(), 0);
    }
    // Between 2 and 255 bands, otherwise one for each row. Height 1 still counts 2 bands, so its
    // band height is 1 / 2 = 0 and its single row is a leftover.
    const int bands = std::max(2, std::min(255, c.height));
    ASSERT_EQ(c.height / bands, c.bandHeight);
    for (size_t n = 0; n < c.firstBlues.size(); ++n)
        for (int r = 0; r < c.bandHeight; ++r)
            EXPECT_EQ(Blue(rows[n * c.bandHeight + r]), c.firstBlues[n]) << "band " << n;
    // every band is one colour, and the blue never rises
    for (int n = 0; n < bands && c.bandHeight > 0; ++n) {
        const int top = n * c.bandHeight;
        for (int r = 1; r < c.bandHeight; ++r)
            EXPECT_EQ(rows[top + r], rows[top]);
        // The row above belongs to the previous band. The fall can be strict because at most 255
        // bands share the range, a step of at least 255/254, so two neighbours never round to the
        // same blue.
        if (n > 0) {
            EXPECT_LT(Blue(rows[top]), Blue(rows[top - 1]));
        }
    }
    if (c.bandHeight > 0) {
        EXPECT_EQ(rows[(bands - 1) * c.bandHeight], QColor(0, 0, 0));
    }
    // For height 600 this covers rows 510 to 599; with no leftover the loop does not run.
    for (int r = c.height - c.leftover; r < c.height; ++r)
        EXPECT_EQ(rows[r], QColor(0, 0, 0)) << r;
}

const GradientCase kGradient[] = {
    // 203 bands of one row: 255 - 255n/202 rounded; n = 101 is 127.5 off, rounded away
    {"ClientHeight203", 203, 1, 0, {255, 254, 252, 251, 250, 249}},
    {"Small10", 10, 1, 0, {255, 227, 198, 170, 142, 113, 85, 57, 28, 0}},
    {"HalfRoundedAwayFromZero", 3, 1, 0, {255, 127, 0}},
    {"TwoRows", 2, 1, 0, {255, 0}},
    {"OneRowIsEndColour", 1, 0, 1, {}},
    {"Exactly255", 255, 1, 0, {255, 254, 253, 252}},
    {"OneLeftover256", 256, 1, 1, {255, 254, 253, 252}},
    {"Large600", 600, 2, 90, {255, 254, 253, 252}},
};

// GoogleTest builds the test names from these strings, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Heights, AboutGradient, ::testing::ValuesIn(kGradient),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AboutGradientRows, Height203FallsEvenlyToBlackAtTheLastRow) {
    const std::vector<QColor> rows = AboutGradientRows(203);
    ASSERT_EQ(rows.size(), 203u);
    EXPECT_EQ(rows.front(), QColor(0, 0, 255));
    EXPECT_EQ(rows.back(), QColor(0, 0, 0));
    EXPECT_EQ(Blue(rows[101]), 127);
    for (int n = 0; n < 203; ++n) {
        const double exact = 255.0 - 255.0 * n / 202.0;
        // The bound includes 0.5 itself, since row 101 is exactly 127.5 and is painted as 127.
        EXPECT_LE(std::abs(Blue(rows[n]) - exact), 0.5) << n;
    }
}

TEST(AboutGradientRows, NoRowsForNoHeight) {
    EXPECT_TRUE(AboutGradientRows(0).empty());
}

// ---- the about box ----

class AboutBox : public ::testing::Test {
protected:
    // The hook is static and may hold a lambda that refers to a finished test's locals, so it must
    // not survive into the next test.
    void TearDown() override { TfrmAbout::ShowModalHook = nullptr; }
};

TEST_F(AboutBox, FixedDialogFrameWithoutTitleButtons) {
    TfrmAbout dlg;
    EXPECT_EQ(dlg.windowTitle(), "About");
    EXPECT_EQ(dlg.size(), QSize(480, 203));
    EXPECT_EQ(dlg.minimumSize(), QSize(480, 203));
    EXPECT_EQ(dlg.maximumSize(), QSize(480, 203));
    const Qt::WindowFlags f = dlg.windowFlags();
    // This hint turns off the default title bar set, so the buttons checked below are absent
    // unless asked for one by one.
    EXPECT_TRUE(f & Qt::CustomizeWindowHint);
    EXPECT_FALSE(f & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(f & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(f & Qt::WindowSystemMenuHint);
}

TEST_F(AboutBox, LabelsAreAquaBoldAndTransparent) {
    TfrmAbout dlg;
    EXPECT_TRUE(dlg.Label2->text().contains("V1.0"));
    EXPECT_EQ(dlg.Label1->text(), "Released 22 December 2026");
    for (QLabel* l : {dlg.Label1, dlg.Label2}) {
        EXPECT_EQ(l->palette().color(QPalette::WindowText), QColor(0, 255, 255));
        EXPECT_TRUE(l->font().bold());
        EXPECT_EQ(l->font().pixelSize(), 19);
        EXPECT_EQ(l->font().family(), "MS Sans Serif");
        EXPECT_FALSE(l->autoFillBackground());
        EXPECT_TRUE(l->alignment() & Qt::AlignHCenter);
    }
    EXPECT_LT(dlg.Label2->geometry().bottom(), dlg.Label1->geometry().top()); // title first
}

TEST_F(AboutBox, OkButtonIsTheDefaultAtTheBottomCentre) {
    TfrmAbout dlg;
    EXPECT_EQ(dlg.BitBtn1->text(), "OK");
    EXPECT_TRUE(dlg.BitBtn1->isDefault());
    const QRect g = dlg.BitBtn1->geometry();
    // 240 is half the width of 480; one pixel is allowed for integer rounding of the centre.
    EXPECT_LE(std::abs(g.center().x() - 240), 1);
    EXPECT_GT(g.top(), dlg.Label1->geometry().bottom());
    EXPECT_LE(203 - g.bottom(), 24);
}

TEST_F(AboutBox, PaintsTheGradientBehindTheLabels) {
    TfrmAbout dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const QImage img = dlg.grab().toImage();
    ASSERT_EQ(img.height(), 203);
    const std::vector<QColor> rows = AboutGradientRows(203);
    // Column 2 lies near the left edge, so the pixels show the bare background. The rows include
    // both ends and row 101, where rounding matters.
    for (int y : {0, 1, 50, 101, 150, 202})
        EXPECT_EQ(QColor(img.pixel(2, y)), rows[y]) << y;
    // through a transparent label, away from its text
    const int y = dlg.Label1->geometry().center().y();
    EXPECT_EQ(QColor(img.pixel(dlg.Label1->geometry().left() + 1, y)), rows[y]);
    // after being covered: the same gradient again
    dlg.repaint();
    EXPECT_EQ(dlg.grab().toImage(), img);
}

struct AboutCloseCase {
    const char* name;
    std::function<void(TfrmAbout*)> act;
};

void PrintTo(const AboutCloseCase& c, std::ostream* os) {
    *os << c.name;
}

// AboutBox already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class AboutNotClosed : public AboutBox, public ::testing::WithParamInterface<AboutCloseCase> {};

TEST_P(AboutNotClosed, StaysOpen) {
    TfrmAbout dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    GetParam().act(&dlg);
    EXPECT_TRUE(dlg.isVisible());
    // 0 is both the starting result and QDialog::Rejected, so the visibility check above is what
    // shows that the box was not dismissed.
    EXPECT_EQ(dlg.result(), 0);
}

const AboutCloseCase kAboutNotClosed[] = {
    {"Escape", [](TfrmAbout* d) { PressKey(d, Qt::Key_Escape); }},
    {"UserCloseRequest", [](TfrmAbout* d) { EXPECT_FALSE(UserClose(d)); }},
};

INSTANTIATE_TEST_SUITE_P(Attempts, AboutNotClosed, ::testing::ValuesIn(kAboutNotClosed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AboutBox, ShowAboutIsModalClosesOnlyThroughOkAndReleasesTheBox) {
    QWidget owner;
    // A QPointer turns null when its object is destroyed, which lets the test ask about the box
    // after ShowAbout has returned.
    QPointer<TfrmAbout> seen;
    bool openAfterEscape = false, openAfterUserClose = false, modal = false;
    // Neither Accepted (1) nor Rejected (0), so a hook that never ran cannot pass for a result.
    int result = -1;
    // Runs inside ShowAbout and drives the box with show() instead of a blocking exec().
    // Everything needed later is copied to the locals here, because the box is gone afterwards. A
    // failed ASSERT leaves only this lambda, and the flags then keep their failing start values.
    TfrmAbout::ShowModalHook = [&](TfrmAbout* d) {
        seen = d;
        modal = d->parentWidget() == &owner;
        d->setModal(true);
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        PressKey(d, Qt::Key_Escape);
        openAfterEscape = d->isVisible();
        UserClose(d);
        openAfterUserClose = d->isVisible();
        PressKey(d, Qt::Key_Return); // presses the default button
        result = d->result();
        EXPECT_FALSE(d->isVisible());
    };
    ShowAbout(&owner);
    EXPECT_TRUE(modal) << "owned by the window that asked";
    EXPECT_TRUE(openAfterEscape);
    EXPECT_TRUE(openAfterUserClose);
    EXPECT_EQ(result, QDialog::Accepted);
    // A null pointer alone would also fit a hook that was never called; the flags checked above
    // rule that out.
    EXPECT_TRUE(seen.isNull()) << "released when it closes";
}

TEST_F(AboutBox, OkClickAccepts) {
    TfrmAbout dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    QTest::mouseClick(dlg.BitBtn1, Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
}

// ---- the message window ----

// Counts paints of one widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    // Returning false lets the event go on to the widget, so counting does not suppress the
    // painting.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// Rows and columns of the window's image that hold dark (text) pixels.
struct Ink {
    int lines = 0; // separate runs of rows with ink
    // Start values that the first ink pixel replaces. An image without ink keeps right < left,
    // which callers can test for.
    int left = 1 << 30, right = -1;
};

Ink InkOf(const QImage& img) {
    Ink ink;
    // The top left pixel stands for the background, so text must not reach that corner.
    const QColor bg(img.pixel(0, 0));
    bool inLine = false;
    for (int y = 0; y < img.height(); ++y) {
        bool any = false;
        for (int x = 0; x < img.width(); ++x) {
            // Ink has to be more than 60 lightness steps (of 255) darker than the background,
            // which leaves out faint smoothed edges.
            if (QColor(img.pixel(x, y)).lightness() + 60 < bg.lightness()) {
                any = true;
                ink.left = std::min(ink.left, x);
                ink.right = std::max(ink.right, x);
            }
        }
        // Counts a line on the first row of each run. A gap inside one letter, such as below the
        // dot of an i, splits a line only if the whole pixel row is blank.
        if (any && !inLine) ++ink.lines;
        inLine = any;
    }
    return ink;
}

TEST(MessageWindow, StartsWithItsLabelFillingTheClientArea) {
    TfrmMessage w;
    EXPECT_EQ(w.windowTitle(), "Message");
    EXPECT_EQ(w.size(), QSize(288, 71));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_FALSE(w.windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(w.windowFlags() & Qt::CustomizeWindowHint);
    EXPECT_EQ(w.lbMessage->text(), "lbMessage");
    EXPECT_EQ(w.lbMessage->geometry(), w.rect());
    EXPECT_TRUE(w.lbMessage->alignment() & Qt::AlignHCenter);
    EXPECT_FALSE(w.isVisible());
}

struct MessageTextCase {
    const char* name;
    const char* text;
    const char* shown;
    int lines;
};

void PrintTo(const MessageTextCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageText : public ::testing::TestWithParam<MessageTextCase> {};

TEST_P(MessageText, ShownCentredAndPaintedAtOnce) {
    const MessageTextCase& c = GetParam();
    QWidget owner;
    // The parent owns the window and deletes it when owner goes out of scope, so there is no
    // delete here.
    auto* w = new TfrmMessage(&owner);
    PaintCounter counter;
    // Installed before ShowText so that the first paint is counted. The test runs no event loop
    // before reading the counter, so the paint has to happen within the call.
    w->lbMessage->installEventFilter(&counter);
    w->ShowText(QString::fromLatin1(c.text));
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isModal());
    EXPECT_GT(counter.paints, 0) << "painted before ShowText returns";
    EXPECT_EQ(w->lbMessage->text(), QString::fromLatin1(c.shown));
    const Ink ink = InkOf(w->grab().toImage());
    EXPECT_EQ(ink.lines, c.lines);
    // Stops on an image without ink, where the centre worked out below would mean nothing.
    ASSERT_GE(ink.right, ink.left);
    // 144 is half the window's width of 288. The 3 pixels allow for glyphs whose ink is not
    // centred in their advance width.
    EXPECT_LE(std::abs((ink.left + ink.right) / 2 - 144), 3) << "centred horizontally";
}

const MessageTextCase kMessageTexts[] = {
    {"OneLine", "Erasing block 0", "Erasing block 0", 1},
    {"CrLfTwoLines", "Erasing block\r\n0000 - 1FFF", "Erasing block\n0000 - 1FFF", 2},
    {"ThreeLines", "A\r\nB\r\nC", "A\nB\nC", 3},
};

INSTANTIATE_TEST_SUITE_P(Texts, MessageText, ::testing::ValuesIn(kMessageTexts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MessageWindow, EachNewTextIsPaintedBeforeTheNextStep) {
    TfrmMessage w;
    w.ShowText(QStringLiteral("one"));
    // Created after the first text, so only paints from here on count and showing the window
    // cannot satisfy the check.
    PaintCounter counter;
    w.lbMessage->installEventFilter(&counter);
    w.ShowText(QStringLiteral("two"));
    EXPECT_EQ(w.lbMessage->text(), "two");
    EXPECT_GT(counter.paints, 0);
}

TEST(MessageWindow, TheUserCannotCloseItTheProgramCan) {
    TfrmMessage w;
    w.ShowText(QStringLiteral("Erasing"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_FALSE(UserClose(&w));
    EXPECT_TRUE(w.isVisible());
    PressKey(&w, Qt::Key_Escape);
    EXPECT_TRUE(w.isVisible());
    // close() sends a close event without the spontaneous flag, the counterpart of UserClose, and
    // returns true only if the window accepted it.
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(w.isVisible());
}

} // namespace
