/*
 * Sets the starting trigger levels: 1 for COM1 and COM2, otherwise 8.
 */
#include "serial/com12_shared.h"

int16_t TriggerLevel[8] = {1, 1, 8, 8, 8, 8, 8, 8};
