// The message-port transport's adapters.
#include "shared/LumivoSluiceCFMessagePort.h"

#include <chrono>
#include <thread>

#include "foundation/SystemLog.h"

namespace {

// With retries on, 50 tries have 49 pauses of 100 ms between them, so a caller can be blocked for
// about 4.9 seconds plus the time of the attempts.
constexpr int kSenderTries = 50;
constexpr auto kSenderRetryInterval = std::chrono::milliseconds(100);

}  // namespace

LumivoSluiceCFMessageReceiver::LumivoSluiceCFMessageReceiver(std::string name, Handler handler)
    : LumivoSluiceMessageReceiver(std::move(name), std::move(handler)) {}

// Gives null when the handler is empty or the port cannot be created, so a receiver that is
// returned has a live port.
std::unique_ptr<LumivoSluiceCFMessageReceiver> LumivoSluiceCFMessageReceiver::initForName(const std::string& name,
                                                                                          Handler handler) {
    if (!handler) return nullptr;
    std::unique_ptr<LumivoSluiceCFMessageReceiver> receiver(new LumivoSluiceCFMessageReceiver(name, std::move(handler)));
    LumivoSluiceCFMessageReceiver* self = receiver.get();
    std::string failure;
    // The port is made on the receiver's own loop while the caller waits. That wait is what lets
    // the lambda write to the local failure string by reference and lets mReceiver be read right
    // afterwards.
    self->mThread.loop().postAndWait([self, &failure] {
        auto made = sharing::MessageReceiver::create(self->name(), self->mThread.loop(),
                                                     [self](const foundation::Value& payload, std::uint32_t type) {
                                                         self->receiveMessageWithPayload(payload, type);
                                                     });
        if (made)
            self->mReceiver = std::move(made.value());
        else
            failure = made.message();
    });
    if (!self->mReceiver) {
        foundation::systemLog("message-port receiver " + name + ": " + failure);
        return nullptr;
    }
    return receiver;
}

LumivoSluiceCFMessageReceiver::~LumivoSluiceCFMessageReceiver() { invalidate(); }

// The port is dropped on the loop it was created with, and the call returns once that is done. The
// delivery callback holds a bare pointer to this object, so the port must go before the object
// does; the destructor relies on this. A repeated call resets an already empty pointer.
void LumivoSluiceCFMessageReceiver::invalidate() {
    mThread.loop().postAndWait([this] { mReceiver.reset(); });
}

LumivoSluiceCFMessageSender::LumivoSluiceCFMessageSender(std::string name, InvalidationHandler handler)
    : LumivoSluiceMessageSender(std::move(name), std::move(handler)) {}

// A sender is returned even when no attempt connects, so callers learn the outcome from isValid,
// not from a null pointer. The invalidation handler is not called for a failed start.
std::unique_ptr<LumivoSluiceCFMessageSender> LumivoSluiceCFMessageSender::initForName(const std::string& name,
                                                                                      InvalidationHandler handler,
                                                                                      bool retry) {
    std::unique_ptr<LumivoSluiceCFMessageSender> sender(new LumivoSluiceCFMessageSender(name, std::move(handler)));
    for (int tries = retry ? kSenderTries : 1; tries > 0; --tries) {
        auto connected = sharing::MessageSender::connect(name);
        if (connected) {
            sender->mSender = std::move(connected.value());
            break;
        }
        // Only the last failure is logged, and no pause follows it.
        if (tries == 1) foundation::systemLog("message-port sender " + name + ": " + connected.message());
        else std::this_thread::sleep_for(kSenderRetryInterval);
    }
    return sender;
}

bool LumivoSluiceCFMessageSender::isValid() const {
    std::lock_guard guard(mLock);
    return mSender != nullptr;
}

void LumivoSluiceCFMessageSender::send(const foundation::Value& payload, std::uint32_t type) {
    bool gone = false;
    {
        std::lock_guard guard(mLock);
        if (!mSender) return;
        auto sent = mSender->send(type, payload);
        if (!sent) foundation::systemLog("message-port sender " + name() + ": " + sent.message());
        // Only a vanished receiver ends the sender. Other failures are logged and the port is kept
        // for later messages.
        if (sent.status() == sharing::SendStatus::ReceiverGone) {
            mSender.reset();
            gone = true;
        }
    }
    // The call is made after mLock is released because the invalidation handler may call isValid
    // or send, which take that lock. With mSender already empty, later sends return early and do
    // not get here again.
    if (gone) invalidate();
}
