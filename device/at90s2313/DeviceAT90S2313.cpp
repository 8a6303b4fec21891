/*
 * Supplies the panel's constructor and four device operations, whose bodies are all empty.
 */
#include "device/at90s2313/DeviceAT90S2313.h"

TfrmAT90S2313::TfrmAT90S2313(TfrmMain* owner) : TfrmDevice(owner) {}

void TfrmAT90S2313::ReadDevice() {}
void TfrmAT90S2313::ProgramDevice() {}
void TfrmAT90S2313::VerifyDevice() {}
void TfrmAT90S2313::BlankCheckDevice() {}
