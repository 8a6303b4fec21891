/*
 * Hands the owner to the base panel; the four chip operations have empty bodies.
 */
#include "device/philips/DevicePhilips89.h"

TfrmDevicePhilips89::TfrmDevicePhilips89(TfrmMain* owner) : TfrmDevice(owner) {}

void TfrmDevicePhilips89::ReadDevice() {}
void TfrmDevicePhilips89::ProgramDevice() {}
void TfrmDevicePhilips89::VerifyDevice() {}
void TfrmDevicePhilips89::BlankCheckDevice() {}
