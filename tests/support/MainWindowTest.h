// The real main window on the offscreen display, its settings file in a
// temporary folder and every box recorded and answered.
#pragma once

#include "shell/MainForm.h"
#include "tests/support/Responder.h"

#include <QTemporaryDir>
#include <QTest>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        w = std::make_unique<TfrmMain>(dir.filePath("kelvora.INI"));
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        g = w->HexGrid_Code;
        boxes.Clear();
    }
    void TearDown() override {
        if (!w) return;
        w->close();
        w.reset();
    }
    // The code image holds bytes, as elements of ds from address beg.
    void Load(const std::vector<uint8_t>& bytes, TDataSize ds = dsByte, uint32_t beg = 0) {
        g->SetDataSize(ds);
        g->SetDataCount(int(bytes.size()));
        if (!bytes.empty()) std::memcpy(g->Data(), bytes.data(), bytes.size());
        g->SetBegAddr(beg);
    }

    QTemporaryDir dir;
    ScriptedResponder boxes;
    std::unique_ptr<TfrmMain> w;
    THexGrid* g = nullptr;
};
