// The UDP search and configuration service.
#pragma once

void DoUdp();
void CloseUdp();
