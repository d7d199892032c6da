// The built bundle LumivoHelp.app: its identity and program, the pictures
// drawn for the panel (one per menu key, the welcome and help pictures),
// and the help page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <QString>
#include <fstream>
#include <set>
#include <string>

#include "foundation/Bundle.h"
#include "help/HelpGeometry.h"
#include "help/HelpMenu.h"

namespace {

const std::string kBundle = HELP_BUNDLE;
const std::string kResources = kBundle + "/Contents/Resources";

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(HelpBundle, IsTheHelpAppWithItsProgram) {
    const foundation::Bundle bundle = foundation::Bundle::forPath(kBundle);
    ASSERT_TRUE(bundle.isBundle());
    EXPECT_EQ(bundle.identifier(), "com.kestrom.LumivoHelp");
    EXPECT_EQ(bundle.executablePath(), kBundle + "/Contents/MacOS/lumivo-help");
    EXPECT_EQ(::access(bundle.executablePath().c_str(), X_OK), 0);
    EXPECT_EQ(bundle.resourcePath(), kResources);
}

TEST(HelpBundle, HasADrawnPictureForEveryItemAndForTheWelcomeAndHelp) {
    std::set<std::string> names = {"newwelcome", "newhelp", "youtube"};
    for (unsigned version : {7u, 8u})
        for (const help::MenuEntry& entry : help::appMenuEntries(version))
            if (auto picture = help::pictureForKey(entry.key)) names.insert(*picture);
    std::set<int> instructionHeights;
    for (const std::string& name : names) {
        const QImage image(QString::fromStdString(kResources + "/" + name + ".png"));
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.width(), int(help::layout::kPanelWidth)) << name;
        if (name == "newwelcome" || name == "newhelp")
            EXPECT_EQ(image.height(), int(help::layout::kBackgroundPicture.height)) << name;
        else
            instructionHeights.insert(image.height());
        // A drawing with text, not a blank: many colours (antialiased
        // lettering) and some opaque pixels.
        std::set<QRgb> colours;
        int opaque = 0;
        for (int y = 0; y < image.height(); y += 2)
            for (int x = 0; x < image.width(); x += 2) {
                colours.insert(image.pixel(x, y));
                opaque += qAlpha(image.pixel(x, y)) == 255;
            }
        EXPECT_GT(colours.size(), 20u) << name;
        EXPECT_GT(opaque, 500) << name;
    }
    // Pictures of several heights, so the panel grows and shrinks between them.
    EXPECT_GE(instructionHeights.size(), 3u);
}

TEST(HelpBundle, CarriesTheHelpPage) {
    const std::string page = readFile(kResources + "/LumivoHelp.html");
    EXPECT_NE(page.find("<title>Lumivo Help</title>"), std::string::npos);
}

}  // namespace
