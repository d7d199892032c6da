// The receiver's frame client over sharing::Client.
#include "SharingFrameClient.h"

#include "shared/LumivoSluicePortTransport.h"

namespace {

// A frame in the agent's live surface: copies are checked for a whole frame.
class SurfaceFrameImage final : public FrameImage {
public:
    // Shares ownership of the client image, which keeps it alive as long as this frame is held.
    explicit SurfaceFrameImage(std::shared_ptr<sharing::ClientImage> image) : mImage(std::move(image)) {}
    std::uint32_t width() const override { return mImage->width(); }
    std::uint32_t height() const override { return mImage->height(); }
    bool copyPixels(std::span<std::uint8_t> destination, std::size_t destinationBytesPerRow) const override {
        // Uses the surface without a null check, relying on newFrameImageNoContext to wrap only
        // images that have one. A failed copy is reported as false and its error is dropped.
        return mImage->surface()->copyPixels(destination, destinationBytesPerRow).has_value();
    }

private:
    std::shared_ptr<sharing::ClientImage> mImage;
};

}  // namespace

std::unique_ptr<FrameClient> SharingFrameClient::create(const foundation::Value& serverDescription,
                                                        FrameAnnouncement announced) {
    sharing::Client::NewFrameHandler handler;
    // Without an announcement the handler stays empty; otherwise the wrapper drops the client
    // argument, which the announcement does not take.
    if (announced) handler = [announced = std::move(announced)](sharing::Client&) { announced(); };
    // A port-mode host's channel runs over the port transport.
    auto client = sharing::Client::create(serverDescription, {}, std::move(handler),
                                          &LumivoSluicePortTransport::transport());
    // stop and hasEnded dereference the client unchecked, so a null one must not be wrapped.
    if (!client) return nullptr;
    return std::make_unique<SharingFrameClient>(std::move(client));
}

std::unique_ptr<FrameImage> SharingFrameClient::newFrameImageNoContext() {
    auto image = mClient->newFrameImageNoContext();
    // An image without a surface counts as no frame.
    if (!image || !image->surface()) return nullptr;
    return std::make_unique<SurfaceFrameImage>(std::move(image));
}
