// lumivo-help-pictures OUTPUT_FOLDER: draws the help app's pictures as PNG
// files: the welcome and help pictures across the panel's top, and one
// picture per chat application showing how to pick the "Lumivo" camera
// there. Each is a plain drawing of a camera list with "Lumivo" chosen,
// beside short numbered steps.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Paints fixed-layout pictures in memory and writes them out as files. main() has banner() make
// the two top pictures and instructions() one for each table entry; both start from a transparent
// canvas() of this common width and place everything by pixel coordinates. save() writes each
// picture, and its answers are gathered into the exit status. The application object must exist
// before any of the drawing, because text needs Qt's fonts.
constexpr int kWidth = 520;

struct Instructions {
    // Also the name of the picture's file, without ".png"; two entries with the same key would
    // overwrite each other.
    const char* key;
    const char* title;
    // Set by hand for each entry. Nothing grows the canvas, so steps that run past this height are
    // cut off. The camera list alone reaches down to 160.
    int height;
    std::vector<const char*> steps;
};

// When steps are added or lengthened, check the height as well: four one-line steps start at 52,
// 82, 112 and 142, and each that wraps pushes the later ones further down.
const std::vector<Instructions> kInstructions = {
    {"facetime", "FaceTime", 180, {"Open FaceTime.", "In the Video menu, choose \"Lumivo\"."}},
    {"ichat", "iChat", 190, {"Open iChat.", "Choose Preferences, then Audio/Video.", "Choose \"Lumivo\" as the camera."}},
    {"messages", "Messages", 190,
     {"Open Messages.", "Choose Preferences, then Audio/Video.", "Choose \"Lumivo\" as the camera."}},
    {"imovie", "iMovie", 190,
     {"Open iMovie.", "Click the camera button to import.", "Choose \"Lumivo\" in the camera list."}},
    {"photobooth", "Photo Booth", 180, {"Open Photo Booth.", "In the Camera menu, choose \"Lumivo\"."}},
    {"skype", "Skype", 210,
     {"Open Skype's Preferences.", "Click Audio/Video.", "Choose \"Lumivo\" as the camera.", "Start your call."}},
    {"otherapp", "Other Apps", 180,
     {"Open the application's preferences.", "Find its camera or video setting.", "Choose \"Lumivo\"."}},
    {"facebook", "Facebook Chat", 210,
     {"Start a video call in Facebook Chat.", "Open the call's settings.", "Choose \"Lumivo\" as the camera."}},
    {"hangout", "Google+ Hangout", 190, {"Join a Hangout.", "Click Settings.", "Choose \"Lumivo\" under Camera."}},
    {"flash", "Other Websites", 210,
     {"Right-click the site's video area.", "Choose Settings, then the camera tab.", "Choose \"Lumivo\".",
      "Close the settings."}},
    {"youtube", "YouTube", 180, {"Open the web camera recorder.", "In its camera choice, pick \"Lumivo\"."}},
};

const QColor kInk(235, 235, 240);
const QColor kDim(170, 170, 180);
const QColor kAccent(64, 156, 255);

// Builds the font on each call, as a QFont needs the application object, which does not exist yet
// when the constants above are set up.
QFont font(int pixels, bool bold = false) {
    QFont f("DejaVu Sans");
    // Pixels rather than points, so that the text keeps its size against the fixed coordinates
    // whatever the screen's resolution setting.
    f.setPixelSize(pixels);
    f.setBold(bold);
    return f;
}

QImage canvas(int height) {
    QImage image(kWidth, height, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so the fill is needed, and it leaves the background
    // see-through.
    image.fill(Qt::transparent);
    return image;
}

// A camera list as applications show one: two cameras, "Lumivo" chosen.
void drawCameraList(QPainter& p, QRectF area) {
    p.setPen(QPen(kDim, 1.5));
    p.setBrush(QColor(48, 48, 56));
    p.drawRoundedRect(area, 8, 8);
    p.setFont(font(13, true));
    p.setPen(kInk);
    p.drawText(area.adjusted(12, 8, -12, 0), Qt::AlignLeft | Qt::AlignTop, "Camera");
    const QRectF first(area.left() + 8, area.top() + 34, area.width() - 16, 28);
    // 34 is the row height of 28 and a gap of 6. In the 110-high area that instructions() passes,
    // the rows span 34 to 62 and 68 to 96 from its top.
    const QRectF second = first.translated(0, 34);
    p.setFont(font(13));
    p.setPen(kDim);
    p.drawText(first.adjusted(28, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, "Built-in Camera");
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRoundedRect(second, 5, 5);
    p.setPen(Qt::white);
    p.setFont(font(13, true));
    // The indent of 28 leaves room for the tick, which spans 8 to 21 from the row's left edge; the
    // unchosen row uses the same indent so that the names line up.
    p.drawText(second.adjusted(28, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, "Lumivo");
    // The tick before the chosen camera.
    QPainterPath tick;
    tick.moveTo(second.left() + 8, second.center().y());
    tick.lineTo(second.left() + 13, second.center().y() + 5);
    tick.lineTo(second.left() + 21, second.center().y() - 6);
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
}

QImage instructions(const Instructions& app) {
    QImage image = canvas(app.height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(QPen(QColor(90, 90, 100), 1));
    // A line one pixel wide centred on 0.5 fills the top pixel row exactly; at 0 antialiasing
    // would spread it over the edge and leave it faint.
    p.drawLine(QPointF(20, 0.5), QPointF(kWidth - 20, 0.5));
    p.setPen(kInk);
    p.setFont(font(18, true));
    p.drawText(QRectF(20, 12, kWidth - 40, 26), Qt::AlignLeft | Qt::AlignVCenter, QString("In %1").arg(app.title));
    drawCameraList(p, QRectF(20, 50, 190, 110));
    // The top of the current step, moved down by each step according to the height of its text.
    double y = 52;
    int number = 1;
    for (const char* step : app.steps) {
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QRectF(230, y + 1, 22, 22));
        p.setPen(Qt::white);
        p.setFont(font(13, true));
        p.drawText(QRectF(230, y + 1, 22, 22), Qt::AlignCenter, QString::number(number++));
        p.setPen(kInk);
        p.setFont(font(13));
        const QRectF text(262, y, kWidth - 262 - 20, 40);
        QRectF used;
        // used receives the rectangle the wrapped text really took, which the next line needs.
        // Wrapping happens at the box's width of 238.
        p.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, step, &used);
        // A text 16 high takes the minimum of 30, which keeps the 22-high circles apart; one
        // wrapped to 32 takes 42.
        y += std::max(30.0, used.height() + 10);
    }
    return image;
}

// The pictures across the panel's top: a camera lens and two lines of text.
QImage banner(const char* title, const char* line) {
    QImage image = canvas(150);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 70));
    p.drawRoundedRect(QRectF(24, 40, 84, 60), 10, 10);
    p.setBrush(kAccent);
    // Both circles share the centre of the camera body: 24 + 84 / 2 = 66 and 40 + 60 / 2 = 70.
    p.drawEllipse(QPointF(66, 70), 22, 22);
    p.setBrush(QColor(20, 20, 26));
    p.drawEllipse(QPointF(66, 70), 11, 11);
    p.setPen(kInk);
    p.setFont(font(22, true));
    // Starting at 130 with a width of kWidth - 150, the text ends 20 short of the right edge.
    p.drawText(QRectF(130, 34, kWidth - 150, 34), Qt::AlignLeft | Qt::AlignVCenter, title);
    p.setPen(kDim);
    p.setFont(font(14));
    p.drawText(QRectF(130, 72, kWidth - 150, 60), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, line);
    return image;
}

// Reports a failure at once, with the path, and answers false so that the caller can go on with
// the other pictures. The folder must exist already; saving does not create it.
bool save(const QImage& image, const std::string& folder, const std::string& name) {
    const std::string path = folder + "/" + name + ".png";
    if (image.save(QString::fromStdString(path), "PNG")) return true;
    std::fprintf(stderr, "lumivo-help-pictures: cannot write %s\n", path.c_str());
    return false;
}

}  // namespace

// Ends with 2 for a wrong number of arguments, 1 when at least one picture could not be written
// and 0 when all were.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lumivo-help-pictures OUTPUT_FOLDER\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The platform is chosen while this object is built, so the variable has to be set before it;
    // with "offscreen" no display is needed.
    QGuiApplication application(argc, argv);
    const std::string folder = argv[1];
    bool ok = save(banner("Welcome to Lumivo", "Lumivo is installed. Choose your chat application below to see how "
                                               "to pick the \"Lumivo\" camera there."),
                   folder, "newwelcome");
    // save() stands before "&& ok" on purpose: the other way round, one failure would
    // short-circuit and the later pictures would never be drawn.
    ok = save(banner("Lumivo Help", "Choose your chat application below to see how to pick the \"Lumivo\" camera."),
              folder, "newhelp") && ok;
    for (const Instructions& app : kInstructions) ok = save(instructions(app), folder, app.key) && ok;
    return ok ? 0 : 1;
}
