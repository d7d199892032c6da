// The media drop well without a toolkit: the picture view in the media
// effect's parameters panel that takes a dropped movie or picture file,
// opens a file chooser when clicked, shows the media thumbnail (or, while it
// has none, its hint text) and, while a file drag is over it, a grey frame.
//
// The toolkit's well feeds it the drags, clicks and its enabled state and
// draws what it answers; the file chooser is the toolkit's too (OpenPanel).
// There is one well per process, shared by every parameters panel that
// shows the media row.
//
// Owner: the agent's user interface, for the life of the process. Thread
// rules: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/MediaTransport.h"
#include "ui/WindowParts.h"

namespace ui {

// A drag over the well, as the toolkit saw it.
// What the well's file chooser is asked for.
struct OpenPanelRequest {
    std::string message;
    std::string prompt;
    bool canChooseFiles = true;
    bool canChooseDirectories = false;
    bool canCreateDirectories = false;
    bool allowsMultipleSelection = false;
};

// The file chooser as a sheet on the well's window; done runs once, with
// the chosen file, or none when the user cancelled.
class OpenPanel {
public:
    virtual ~OpenPanel() = default;
    virtual void beginSheet(const OpenPanelRequest& request,
                            std::function<void(std::optional<std::string> chosen)> done) = 0;
};

// The frame drawn along the well's bounds while a drag is over it.
struct DropHighlight {
    Rect frame;
    double lineWidth = 5;
    double grey = 0.5;  // calibrated white
};

class DropImageView {
public:
    static constexpr char kOpenPanelMessage[] = "Select an image or video to share.";
    static constexpr char kOpenPanelPrompt[] = "Select";

    struct Context {
        // The media to share (the controller's setMoviePath).
        std::function<void(const std::string& path)> setMoviePath;
        // Whether the toolkit's well is enabled now (empty: always).
        std::function<bool()> isEnabled;
        // Redraws the well at once.
        std::function<void()> redraw;
        // Shows or hides the hint text.
        std::function<void(bool hidden)> setMessageHidden;
        // The file chooser (null: clicks open nothing).
        OpenPanel* openPanel = nullptr;
    };

    explicit DropImageView(Context context);
    DropImageView(const DropImageView&) = delete;
    DropImageView& operator=(const DropImageView&) = delete;

    // The picture shown (null: none): the hint text shows while there is none.
    void setImage(MediaThumbnail picture);
    const MediaThumbnail& image() const { return mImage; }
    bool messageHidden() const { return mMessageHidden; }

    // The drag protocol, in the order the toolkit calls it.
    DragOperation draggingEntered(const FileDrag& drag);
    void draggingExited();
    bool prepareForDragOperation() { return true; }
    bool performDragOperation(const FileDrag& drag);
    void concludeDragOperation();
    bool highlight() const { return mHighlight; }
    // The grey frame to draw over the picture, while a drag is over the well.
    std::optional<DropHighlight> highlightFrame(Rect bounds) const;

    void mouseUp() { doOpenDialog(); }
    // The file chooser for one file; a confirmed choice is shared.
    void doOpenDialog();
    // The well's own media choice does nothing: sharing goes through the
    // controller.
    void setMoviePath(const std::string&) {}

private:
    bool enabled() const { return !mContext.isEnabled || mContext.isEnabled(); }
    void redraw();

    Context mContext;
    MediaThumbnail mImage;
    bool mHighlight = false;
    bool mMessageHidden = false;
    // Checked by the file chooser's answer before it touches the well.
    std::shared_ptr<int> mAlive = std::make_shared<int>(0);
};

}  // namespace ui
