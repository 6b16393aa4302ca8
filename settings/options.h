// The "/" command-line options and the INI file.
#pragma once

void ReadIniFile();
int DoOption(char* arg);
