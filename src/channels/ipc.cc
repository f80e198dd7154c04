#include "channels/ipc.h"

namespace tavix {

// The two channel kinds the system uses are compiled once, here.
template class BasicSender<ChannelMessage>;
template class BasicReceiver<ChannelMessage>;
template class BasicSender<StopMessage>;
template class BasicReceiver<StopMessage>;

}  // namespace tavix
