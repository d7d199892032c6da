// The receiver bridge.
#include "ReceiverBridge.h"

#include "shared/LocalOnly.h"

std::function<foundation::Result<std::shared_ptr<ipc::Connection>>()> frameServerConnector(bool portMode,
                                                                                          std::uint16_t port) {
    if (portMode) return [port] { return LocalOnly::connectionWithPort(port); };
    return [] { return ipc::Connection::connectToName(kLumivoFrameServerName); };
}
