// What the two Modbus/TCP master images share: their slaves' settings and
// how they read a transaction's result.
#pragma once

#include <cstdint>

#include "modbus/master.h"

constexpr uint16_t kSlaveTcpPort = 502;
constexpr uint32_t kSlaveConnectTimeoutMs = 1500;
constexpr uint32_t kSlaveReconnectMs = 8000;
constexpr uint32_t kSlaveResponseTimeoutMs = 4000;
constexpr uint32_t kTransactionPeriodMs = 500;
constexpr uint8_t kSlaveUnit = 1;

enum class TcpOutcome { Done, Failed, Waiting };

// A transaction's result on connection `index`: done (0), failed (below 0,
// or an exception code, which ends the transaction like a reply), or still
// waiting for its reply.
TcpOutcome ClassifyTcpResult(int16_t index, int16_t result);
