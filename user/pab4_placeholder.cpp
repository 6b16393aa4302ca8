// Until the PAB4 driver is in the tree the board reads as absent: blank
// calibration (all eight values on their defaults), inputs at 0, outputs
// going nowhere.
#include "user/pab4.h"

int PAB4_Init() { return 255; }
float PAB4_AnalogIn(int) { return 0.0f; }
void PAB4_AnalogOut(int, float) {}
int PAB4_Read_All_DI() { return 0; }
void PAB4_Write_All_DO(int) {}
