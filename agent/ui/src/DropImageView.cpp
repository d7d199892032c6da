// The media drop well: drags, the file chooser and the hint text.
#include "ui/DropImageView.h"

#include <utility>

#include "shared/KestromLogger.h"

namespace ui {

DropImageView::DropImageView(Context context) : mContext(std::move(context)) {}

void DropImageView::redraw() {
    if (mContext.redraw) mContext.redraw();
}

// The hint shows exactly while the well has no picture, so a null picture brings it back.
void DropImageView::setImage(MediaThumbnail picture) {
    mImage = std::move(picture);
    mMessageHidden = mImage != nullptr;
    if (mContext.setMessageHidden) mContext.setMessageHidden(mMessageHidden);
    redraw();
}

// Accepts a drag only when the well is enabled, the source allows copying and there is at least
// one file; a refused drag leaves the highlight untouched.
DragOperation DropImageView::draggingEntered(const FileDrag& drag) {
    if (!enabled() || !drag.sourceAllowsCopy || drag.fileNames.empty()) return DragOperation::None;
    mHighlight = true;
    redraw();
    return DragOperation::Generic;
}

void DropImageView::draggingExited() {
    mHighlight = false;
    redraw();
}

bool DropImageView::performDragOperation(const FileDrag& drag) {
    if (!enabled()) return false;
    // A drag that started in this well, or one without files, counts as handled but leaves the
    // movie path alone.
    if (drag.fromSelf || drag.fileNames.empty()) return true;
    // Several files: the first is shared, the others are not.
    if (mContext.setMoviePath) mContext.setMoviePath(drag.fileNames.front());
    return true;
}

void DropImageView::concludeDragOperation() {
    mHighlight = false;
    redraw();
}

std::optional<DropHighlight> DropImageView::highlightFrame(Rect bounds) const {
    if (!mHighlight) return std::nullopt;
    return DropHighlight{bounds};
}

void DropImageView::doOpenDialog() {
    if (!mContext.openPanel) {
        KestromLog("doOpenDialog: no file chooser to show");
        return;
    }
    OpenPanelRequest request;
    request.message = kOpenPanelMessage;
    request.prompt = kOpenPanelPrompt;
    // A chooser still open when the well goes answers to nobody.
    mContext.openPanel->beginSheet(request, [alive = std::weak_ptr<int>(mAlive), this](std::optional<std::string> chosen) {
        // The answer can come after this method has returned, hence the check before any member is
        // touched; no chosen file leaves the path as it is.
        if (alive.lock() && chosen && mContext.setMoviePath) mContext.setMoviePath(*chosen);
    });
}

}  // namespace ui
