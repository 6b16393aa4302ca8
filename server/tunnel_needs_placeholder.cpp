// Interim definitions until the settings store and the serial drivers land.
#include "server/tunnel_needs_placeholder.h"

ComSetting ComData[8] = {{9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0},
                         {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}, {9600, 8, 0, 1, 0}};
int16_t TriggerLevel[8] = {1, 1, 8, 8, 8, 8, 8, 8};

int g_test_saves;
void TalmSaveComData(int) { ++g_test_saves; }
int SetBreakMode(int, int) { return 0; }
int GetCtsControlMode(int) { return 0; }
int GetRtsControlMode(int) { return 0; }
