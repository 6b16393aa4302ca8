// The TCP/IP kit as the firmware sees it. The kit's names live in namespace
// kit, which this header opens. The C library's errno macro and the host's
// fd_set and FD_* names are replaced by the kit's own here, so the standard
// headers that define them are included first.
#pragma once

#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kit/kit_api.h"

#undef errno
#define errno (::kit::kit_errno)

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define fd_set ::kit::fd_set
#define FD_ZERO(set) ::kit::fd_zero(set)
#define FD_SET(s, set) ::kit::fd_setbit((s), (set))
#define FD_CLR(s, set) ::kit::fd_clrbit((s), (set))
#define FD_ISSET(s, set) ::kit::fd_isset((s), (set))

using namespace kit;
