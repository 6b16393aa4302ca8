// Connection diagnostics: the state of the kit's connection records and of
// the network interface, as text to a socket.
#pragma once

void ShowSocketStatus1(int s);
void ShowTestMessage1(int s);
