/*
 * Forwards the owner to the base panel; the four chip operations have empty bodies.
 */
#include "device/dallas/DeviceDallas.h"

TfrmDeviceDallas::TfrmDeviceDallas(TfrmMain* owner) : TfrmDevice(owner) {}

void TfrmDeviceDallas::ReadDevice() {}
void TfrmDeviceDallas::ProgramDevice() {}
void TfrmDeviceDallas::VerifyDevice() {}
void TfrmDeviceDallas::BlankCheckDevice() {}
