// The HTTP setup page.
#pragma once

int TalmHttp(int s, int readable);
