// The Telnet console.
#pragma once

int TalmTelnet(int s, int readable);
void CheckTelnetTimeout();
