// Gateway forwarding through the command buffers.
#pragma once

void Port502Start(int s);
