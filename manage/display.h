// The display pages.
#pragma once

void ShowDhcpType();
void TalmDisplayLed();
