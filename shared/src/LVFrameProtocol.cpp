// The frame-server protocol declaration shared by the agent and the plug-in.
#include "shared/LVFrameProtocol.h"

namespace LVFrameProtocol {

// The table is built on the first call, which C++ makes thread-safe for a local static, and later
// calls return the same instance, so the reference stays good to keep.
const ipc::Protocol& protocol() {
    static const ipc::Protocol kProtocol(std::string(kName),
                                         {
                                             {std::string(kGetAvailableFormats), 1, ipc::CallKind::Returns},
                                             {std::string(kPingFrame), 3, ipc::CallKind::Returns},
                                             {std::string(kClientStoppedNotification), 1, ipc::CallKind::Void},
                                         });
    return kProtocol;
}

foundation::Value makeClientStoppedRecord(std::int32_t pid, const foundation::Value& bundleId, bool vdig) {
    foundation::Dictionary record;
    record.emplace(kPIDKey, foundation::Value(pid));
    // A null bundle ID leaves the key out instead of storing a null, so a reader must cope with a
    // record that holds just the other two entries.
    if (!bundleId.isNull()) record.emplace(kBundleIDKey, bundleId);
    record.emplace(kVDIGKey, foundation::Value(vdig));
    return foundation::Value(std::move(record));
}

}  // namespace LVFrameProtocol
