// COM1 driver calls used by the server's start-up.
#pragma once

int printCom_1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int WaitTransmitOver_1();
