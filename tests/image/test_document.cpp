// The image document without widgets: every kind of step goes back to the
// exact bytes, size and base address, and forward again; "modified" is the
// history away from its saved point; the budget drops the oldest steps.
#include "image/ImageDocument.h"

#include "common/Exceptions.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

struct State {
    std::vector<uint8_t> bytes;
    uint32_t beg = 0;
    bool operator==(const State&) const = default;
};

State Take(const TImageDocument& d) {
    State s;
    s.bytes.assign(d.Data(), d.Data() + d.Count());
    s.beg = d.BegAddr();
    return s;
}

// count bytes of a pattern that no fill gives
void Fill(TImageDocument& d, int count, uint32_t seed = 1) {
    d.SetCount(count);
    uint32_t x = seed;
    for (int i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        d.Data()[i] = uint8_t(x >> 16);
    }
}

struct StepCase {
    const char* name;
    int count; // the image before: this many pattern bytes
    std::function<void(TImageDocument&)> change;
};

class DocumentSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(DocumentSteps, UndoAndRedoGiveTheExactImage) {
    const StepCase& c = GetParam();
    TImageDocument d;
    Fill(d, c.count);
    d.SetBegAddr(0x1000);
    d.ClearHistory();
    const State before = Take(d);
    EXPECT_FALSE(d.Modified());
    EXPECT_FALSE(d.CanUndo());

    c.change(d);
    const State after = Take(d);
    ASSERT_NE(after, before) << "the case changes nothing";
    EXPECT_TRUE(d.Modified());
    ASSERT_TRUE(d.CanUndo());
    EXPECT_EQ(d.StepCount(), 1u);

    for (int round = 0; round < 2; ++round) {
        d.Undo();
        EXPECT_EQ(Take(d), before) << "undo, round " << round;
        EXPECT_FALSE(d.Modified());
        EXPECT_FALSE(d.CanUndo());
        ASSERT_TRUE(d.CanRedo());
        d.Redo();
        EXPECT_EQ(Take(d), after) << "redo, round " << round;
        EXPECT_TRUE(d.Modified());
        EXPECT_FALSE(d.CanRedo());
    }
}

const StepCase Steps[] = {
    {"CellTyping", 256,
     [](TImageDocument& d) {
         // the keys typed into one cell: one step back to the value before them
         for (uint8_t v : {0x01, 0x12})
             d.WriteBytes(10, &v, 1, true);
     }},
    {"WordCellAtTheEnd", 255,
     [](TImageDocument& d) {
         const uint8_t w[2] = {0xAB, 0xCD};
         d.WriteBytes(254, w, 2, true); // the low byte is past the end: not stored
         EXPECT_EQ(d.Count(), 255);
     }},
    {"SmallRun", 4096,
     [](TImageDocument& d) {
         uint8_t* p = d.BeginWrite(100, 300);
         for (int i = 0; i < 300; ++i)
             p[i] ^= 0x5A;
     }},
    {"WholeImageFill", 4 << 20,
     [](TImageDocument& d) { std::memset(d.BeginWrite(0, d.Count(), false), 0x34, size_t(d.Count())); }},
    {"MostOfTheImage", 3 << 20,
     [](TImageDocument& d) {
         uint8_t* p = d.BeginWrite(1, d.Count() - 2);
         for (int i = 0; i < d.Count() - 2; ++i)
             p[i] = uint8_t(p[i] + 1);
     }},
    {"SelectionRows", 70000,
     [](TImageDocument& d) {
         // rows of a selection: whole rows run on, part rows do not
         TStepGroup g(d);
         for (int row = 0; row < 3000; ++row) {
             const bool whole = row < 2000;
             const int off = row * 16 + (whole ? 0 : 3), len = whole ? 16 : 5;
             uint8_t* p = d.BeginWrite(off, len);
             for (int i = 0; i < len; ++i)
                 p[i] = uint8_t(~p[i]);
         }
     }},
    {"Growth", 256, [](TImageDocument& d) { d.SetCount(70000); }},
    {"Shrink", 5000, [](TImageDocument& d) { d.SetCount(17); }},
    {"CountZeroLeavesOneByte", 300, [](TImageDocument& d) { d.SetCount(0); }},
    {"BaseAddress", 256, [](TImageDocument& d) { d.SetBegAddr(0x12340000); }},
    {"Load", 256,
     [](TImageDocument& d) {
         TImageBlock b = NewBlock(1000);
         std::memset(b + 4, 0x77, 1000);
         d.AssignData(b);
     }},
    {"UpdateGridRange", 300,
     [](TImageDocument& d) {
         TStepGroup g(d);
         d.SetCount(2);
         d.SetBegAddr(0x20);
         d.SetCount(512); // grows again: the cut bytes stay cut
     }},
    {"ChipReadThatGrows", 1000,
     [](TImageDocument& d) {
         d.BeginExternal(600, 2000 - 600, ioChip);
         d.SetCount(2000);
         for (int i = 600; i < 2000; ++i)
             d.Data()[i] = uint8_t(i * 7);
         d.EndExternal();
     }},
    {"ChipReadInPlace", 65536,
     [](TImageDocument& d) {
         d.BeginExternal(0, 65536, ioChip);
         d.Data()[40000] ^= 1;
         d.Data()[41] ^= 0x80;
         d.EndExternal();
     }},
};

INSTANTIATE_TEST_SUITE_P(Kinds, DocumentSteps, ::testing::ValuesIn(Steps),
                         [](const ::testing::TestParamInfo<StepCase>& i) { return i.param.name; });

TEST(Document, WholeRowsOfASelectionMakeOneRun) {
    TImageDocument d;
    Fill(d, 1 << 20);
    d.ClearHistory();
    {
        TStepGroup g(d);
        for (int row = 0; row < 20000; ++row)
            d.BeginWrite(row * 16, 16)[0] ^= 1;
    }
    // a change per row would keep some 20000 headers besides the bytes
    EXPECT_LT(d.HistoryBytes(), size_t(2 * 20000 * 16));
}

TEST(Document, GrowthAddsFFAndTheDefaultIsOnlyRead) {
    TImageDocument d;
    d.SetDefaultData(255);
    Fill(d, 3);
    d.SetCount(6);
    EXPECT_EQ(Take(d).bytes[3], 0xFF);
    EXPECT_EQ(Take(d).bytes[4], 0xFF);
    EXPECT_EQ(Take(d).bytes[5], 0xFF);
}

TEST(Document, TypingIsOneStepAndTheSavedPointEndsIt) {
    TImageDocument d;
    for (uint8_t v : {0x01, 0x12})
        d.WriteBytes(0, &v, 1, true);
    EXPECT_EQ(d.StepCount(), 1u);
    d.SetSaved();
    const uint8_t v = 0x23;
    d.WriteBytes(0, &v, 1, true); // after a save: a step of its own
    EXPECT_EQ(d.StepCount(), 2u);
    EXPECT_TRUE(d.Modified());
    d.Undo();
    EXPECT_FALSE(d.Modified());
    EXPECT_EQ(d.Data()[0], 0x12);
    // writing what is there already is no change at all
    d.WriteBytes(0, d.Data(), 1, true);
    EXPECT_FALSE(d.Modified());
    EXPECT_TRUE(d.CanRedo());
}

TEST(Document, ModifiedIsTheHistoryAwayFromTheSavedPoint) {
    TImageDocument d;
    d.SetCount(300);
    d.SetSaved();
    d.SetCount(400);
    EXPECT_TRUE(d.Modified());
    d.Undo();
    EXPECT_FALSE(d.Modified());
    d.Undo(); // before the saved state: modified again
    EXPECT_TRUE(d.Modified());
    d.SetBegAddr(5); // cuts the redo steps, and the saved state with them
    EXPECT_FALSE(d.CanRedo());
    d.Undo();
    EXPECT_TRUE(d.Modified()); // the saved state cannot come back
}

TEST(Document, TheBudgetDropsTheOldestSteps) {
    TImageDocument d;
    Fill(d, 2 << 20);
    d.ClearHistory();
    d.SetUndoBudget(size_t(5) << 20); // two whole-image steps and some
    std::vector<State> states{Take(d)};
    for (uint8_t v = 1; v <= 4; ++v) {
        std::memset(d.BeginWrite(0, d.Count(), false), v, size_t(d.Count()));
        states.push_back(Take(d));
        EXPECT_LE(d.HistoryBytes(), d.UndoBudget());
    }
    EXPECT_EQ(d.StepCount(), 2u);
    d.Undo();
    EXPECT_EQ(Take(d), states[3]);
    d.Undo();
    EXPECT_EQ(Take(d), states[2]);
    EXPECT_FALSE(d.CanUndo());
    EXPECT_TRUE(d.Modified()); // the state it started from is gone for good
    // the newest step is kept even when it alone is over the budget
    d.SetUndoBudget(1);
    d.Redo();
    EXPECT_EQ(Take(d), states[3]);
    std::memset(d.BeginWrite(0, d.Count(), false), 9, size_t(d.Count()));
    EXPECT_EQ(d.StepCount(), 1u);
    d.Undo();
    EXPECT_EQ(Take(d), states[3]);
}

TEST(Document, AChipOperationThatWritesNothingIsNoStep) {
    TImageDocument d;
    Fill(d, 1000);
    d.ClearHistory();
    d.BeginExternal(0, 1000, ioChip);
    d.EndExternal();
    EXPECT_EQ(d.StepCount(), 0u);
    EXPECT_FALSE(d.Modified());
    EXPECT_EQ(d.Origin(), ioNew);
    d.BeginExternal(0, 1000, ioChip);
    d.Data()[999] ^= 1;
    d.EndExternal();
    EXPECT_EQ(d.StepCount(), 1u);
    EXPECT_EQ(d.Origin(), ioChip);
}

TEST(Document, RefusalsChangeNothing) {
    TImageDocument d;
    const State before = Take(d);
    EXPECT_THROW(d.SetByte(-1, 0), ERangeError);
    EXPECT_THROW(d.BeginWrite(200, 100), ERangeError);
    EXPECT_THROW(d.SetCount(MaxImageCount + 1), EInvalidGridOperation);
    EXPECT_EQ(Take(d), before);
    EXPECT_EQ(d.StepCount(), 0u);
}

} // namespace
