// The "/" switches of the command line and of the INI file talm.ini.
#pragma once

#include <cstdint>

constexpr char kIniFileName[] = "talm.ini";
constexpr int kIoBoardNameSize = 16;

extern char ioBoardName[kIoBoardNameSize];  // "/N"; nothing reads it
extern uint32_t Ne2000IdleTime;             // "/R"; nothing reads it

void ReadIniFile();
void DoIniLine(char* line);
int DoOption(char* arg);
void SetComPort(char* arg);
