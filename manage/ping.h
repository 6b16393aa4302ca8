// The gateway ping.
#pragma once

void DoPing();
