// The message-port transport of the information channel behind the
// LumivoSluiceMessageReceiver / LumivoSluiceMessageSender factories
// ("SluiceMessagingProtocolCFMessage_v1"): thin adapters over the
// platform's named message ports (sharing/MessagePort.h), used unchanged.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/RunLoop.h"
#include "sharing/MessagePort.h"
#include "shared/LumivoSluiceMessageReceiver.h"
#include "shared/LumivoSluiceMessageSender.h"

// Listens under its name; messages reach the handler on a thread of the
// receiver's own. Thread rules: any thread but that one (the handler must
// not destroy or invalidate the receiver).
class LumivoSluiceCFMessageReceiver final : public LumivoSluiceMessageReceiver {
public:
    // Null without a handler or when the name cannot be listened under.
    static std::unique_ptr<LumivoSluiceCFMessageReceiver> initForName(const std::string& name, Handler handler);
    ~LumivoSluiceCFMessageReceiver() override;
    void invalidate() override;

private:
    LumivoSluiceCFMessageReceiver(std::string name, Handler handler);
    foundation::LoopThread mThread{"sluice-msgport"};
    std::unique_ptr<sharing::MessageReceiver> mReceiver;  // on mThread only
};

// Sends to the receiver named by its name. A receiver that has gone
// finishes the sender and calls the invalidation handler once.
// Thread rules: any thread.
class LumivoSluiceCFMessageSender final : public LumivoSluiceMessageSender {
public:
    // retry: up to 50 attempts 100 ms apart to reach a receiver that is not
    // listening yet (this waits).
    static std::unique_ptr<LumivoSluiceCFMessageSender> initForName(const std::string& name,
                                                                    InvalidationHandler handler, bool retry);
    bool isValid() const override;
    void send(const foundation::Value& payload, std::uint32_t type) override;

private:
    LumivoSluiceCFMessageSender(std::string name, InvalidationHandler handler);
    mutable std::mutex mLock;
    std::unique_ptr<sharing::MessageSender> mSender;  // guarded by mLock
};
