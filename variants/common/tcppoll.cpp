#include "variants/common/tcppoll.h"

TcpOutcome ClassifyTcpResult(int16_t index, int16_t result) {
  if (result == 0) return TcpOutcome::Done;
  if (result < 0) return TcpOutcome::Failed;
  // Above 0 the request is still open, unless the slave's exception ended it.
  bool open = result == kMasterPending || iMT_ActionStatus[index] != 0;
  return open ? TcpOutcome::Waiting : TcpOutcome::Failed;
}
