// The board library: everything of the board services in one include.
#pragma once

#include "board/console.h"
#include "board/crc16.h"
#include "board/eeprom.h"
#include "board/flash.h"
#include "board/flashdisk.h"
#include "board/lib.h"
#include "board/pio.h"
#include "board/rtc.h"
#include "board/timebase.h"
