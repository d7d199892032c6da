// The receiver's frame client over the platform's frame-sharing client.
// Thread rules: any thread.
#pragma once

#include <memory>

#include "FrameClient.h"
#include "sharing/Client.h"

class SharingFrameClient final : public FrameClient {
public:
    // A client of the server the description names, or null
    // (sharing::Client::create); announced, when given, hears of each new
    // frame through the client's frame channel.
    static std::unique_ptr<FrameClient> create(const foundation::Value& serverDescription,
                                               FrameAnnouncement announced);

    explicit SharingFrameClient(std::unique_ptr<sharing::Client> client) : mClient(std::move(client)) {}
    std::unique_ptr<FrameImage> newFrameImageNoContext() override;
    void stop() override { mClient->stop(); }
    bool hasEnded() const override { return mClient->hasEnded(); }

private:
    std::unique_ptr<sharing::Client> mClient;
};
