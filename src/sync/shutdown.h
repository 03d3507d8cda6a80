#pragma once

#include "sync/broadcast.h"

namespace pelto::sync {

// The stop broadcast of one set of collection tasks.
using ShutdownBroadcast = Broadcast<bool>;
using ShutdownSender = ShutdownBroadcast::Sender;
using ShutdownReceiver = ShutdownBroadcast::Receiver;

// Polls without waiting. Any value, true or false, means stop; nothing yet, lagged and closed do not.
inline bool should_stop(ShutdownReceiver& receiver) { return receiver.try_recv().has_value(); }

}  // namespace pelto::sync
