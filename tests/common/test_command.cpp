/*
 * Checks that RunCommand returns true for work that ends normally and false for work that throws,
 * with an error box for the exceptions tried except Abort. A ScriptedResponder, declared before
 * the commands run, collects the boxes for the tests to inspect. The exceptions' own texts are
 * checked separately.
 */
#include "common/ui/Command.h"
#include "common/Exceptions.h"
#include "tests/support/Responder.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(RunCommand, DropsSilentAbortAndShowsOthersInTheTitledErrorBox) {
    ScriptedResponder r;
    EXPECT_TRUE(RunCommand([] {}));
    EXPECT_FALSE(RunCommand([] { Abort(); }));
    EXPECT_TRUE(r.boxes.empty());

    EXPECT_FALSE(RunCommand([] { throw ERangeError(); }));
    EXPECT_FALSE(RunCommand([] { throw ECommError("Port already assigned (open)", -1); }));
    EXPECT_FALSE(RunCommand([] { throw std::runtime_error("plain"); }));
    ASSERT_EQ(r.boxes.size(), 3u);
    EXPECT_EQ(r.boxes[0].Text, "Range check error.");
    EXPECT_EQ(r.boxes[0].Kind, mtError);
    EXPECT_EQ(r.boxes[0].Buttons, unsigned(mbOK));
    EXPECT_TRUE(r.boxes[0].Caption.isEmpty()); // the application title
    // This text ends in a space and gets no full stop, while "plain" below does.
    EXPECT_EQ(r.boxes[1].Text, "Port already assigned (open) (Error: -1) ");
    EXPECT_EQ(r.boxes[2].Text, "plain.");
    EXPECT_EQ(ApplicationTitle(), "Kel-Vora");
}

TEST(RunCommand, WorkDoneBeforeTheFailureStays) {
    ScriptedResponder r;
    int done = 0;
    RunCommand([&] {
        done = 1;
        throw EIntOverflow();
    });
    EXPECT_EQ(done, 1);
    ASSERT_EQ(r.Texts(), std::vector<QString>{"Integer overflow."});
}

TEST(Exceptions, CarryTheirTexts) {
    EXPECT_EQ(ESendThreadError(5).Message(), "Error code: 5");
    EXPECT_EQ(ECommError("Error accessing specified device", 2).Message(),
              "Error accessing specified device (Error: 2) ");
    // The bare text, without the full stop that the box adds.
    EXPECT_STREQ(ERangeError().what(), "Range check error");
}
