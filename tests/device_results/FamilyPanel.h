// The chip families these suites run, and opening one's panel on the window
// over a small range: the first 256 bytes of the image.
#pragma once

#include "device/philips/ui/DevicePhilips89.h"
#include "image/ui/ComboDigEdit.h"
#include "shell/MainForm.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>

enum TFam { fPhilips, fDallas, fAT90S2313 };

// The Philips panel as an 89C51RD+; null when the family's panel did not open.
inline TfrmDevice* OpenFamilyPanel(TfrmMain& w, TFam fam) {
    switch (fam) {
    case fPhilips:
        w.OpenPhilips->trigger();
        if (auto* ph = qobject_cast<TfrmDevicePhilips89*>(w.DevicePanel)) {
            ph->cbDevice->setCurrentIndex(3); // 89C51RD+
            ph->cbDeviceChange();
            ph->edOscFreq->setText("0B");
        } else {
            return nullptr;
        }
        break;
    case fDallas:
        w.OpenDallas->trigger();
        break;
    case fAT90S2313:
        w.OpenAT90S2313->trigger();
        break;
    }
    TfrmDevice* p = w.DevicePanel;
    if (!p) return nullptr;
    p->edBufFrom->SetValue(0);
    p->edChipFrom->SetValue(0);
    p->edChipTo->SetValue(fam == fAT90S2313 ? 0x7F : 0xFF); // words there
    return p;
}
