// The composition repository: identifiers, folders, queries by protocol and
// attributes.
#include "graph/CompositionRepository.h"

#include <gtest/gtest.h>

#include "GraphTestSupport.h"

using namespace graph;
using namespace graphtest;

namespace {

// Builds the text of a composition that declares the image filter protocol and backs it with one
// Image input and one Image output, both wired through the node "pass". extraAttributes is pasted
// unescaped into the attributes dictionary, so it must be complete key and value markup.
std::string filterFile(const std::string& name, const std::string& extraAttributes = "") {
    return plistXml("<key>attributes</key><dict>" + str("name", name) + extraAttributes +
                    "<key>protocols</key><array><string>graph.protocol.imageFilter</string></array></dict>"
                    "<key>inputs</key><array><dict>" + str("key", "_protocolInput_Image") + str("type", "Image") +
                    "<key>connect</key><string>pass.input</string></dict></array>"
                    "<key>outputs</key><array><dict>" + str("key", "_protocolOutput_Image") + str("type", "Image") +
                    str("from", "pass.output") + "</dict></array>" +
                    nodes(node("pass", "Splitter", "<key>settings</key><dict>" + str("type", "Image") + "</dict>")));
}

// Declares a name but no protocols, which makes it the counterexample for the protocol queries
// below.
std::string plainFile(const std::string& name) {
    return plistXml("<key>attributes</key><dict>" + str("name", name) + "</dict>");
}

// Keeps the order of the list, so comparing the result also checks the order in which the
// repository answers.
std::vector<std::string> identifiers(const std::vector<std::shared_ptr<const Composition>>& list) {
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c->identifier());
    return ids;
}

}  // namespace

TEST(CompositionRepository, RegistersByIdentifierAndRefusesDuplicates) {
    TempDir dir;
    CompositionRepository repo;
    auto sepia = repo.addComposition("/sepia", dir.write("sepia.qtz", filterFile("Sepia")));
    ASSERT_TRUE(sepia) << sepia.message();
    EXPECT_EQ((*sepia)->identifier(), "/sepia");
    // filterFile() writes no such attribute, so it has to come from the registration itself.
    EXPECT_EQ((*sepia)->attributes().at("builtIn"), foundation::Value(true));
    EXPECT_EQ((*sepia)->name(), "Sepia");
    EXPECT_EQ(repo.compositionWithIdentifier("/sepia"), *sepia);  // shared, not copied
    EXPECT_EQ(repo.compositionWithIdentifier("/glow"), nullptr);

    // File and name both differ from the first registration; only the identifier can cause the
    // refusal.
    auto again = repo.addComposition("/sepia", dir.write("other.qtz", filterFile("Other")));
    ASSERT_FALSE(again);
    EXPECT_NE(again.message().find("\"/sepia\" is taken"), std::string::npos);
    // The plist element is never closed, so parsing fails, and the message has to name the file.
    auto broken = repo.addComposition("/broken", dir.write("broken.qtz", "<plist>"));
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.message().find("broken.qtz"), std::string::npos);
    // This file loaded under "/sepia" above, which leaves the empty identifier as the reason for
    // refusal.
    EXPECT_FALSE(repo.addComposition("", dir.path() + "/sepia.qtz"));
    EXPECT_EQ(repo.allCompositions().size(), 1u);
}

TEST(CompositionRepository, FoldersAndQueries) {
    TempDir dir;
    dir.write("blur.qtz", filterFile("Blur"));
    // An identifier attribute wins over the file name: xray.qtz is expected as "/x-ray", whereas
    // blur.qtz, which has none, becomes "/blur".
    dir.write("xray.qtz", filterFile("X-Ray", str("identifier", "/x-ray")));
    dir.write("clock.qtz", plainFile("Clock"));
    dir.write("bad.qtz", "garbage");
    dir.write("notes.txt", "not a composition");
    CompositionRepository repo;
    auto scan = repo.addFolder(dir.path());
    // Of the five files three load, bad.qtz is reported as skipped, and notes.txt counts as
    // neither.
    EXPECT_EQ(scan.added, 3u);
    ASSERT_EQ(scan.skipped.size(), 1u);
    EXPECT_NE(scan.skipped[0].message.find("bad.qtz"), std::string::npos);
    // The files were written as blur, xray, clock, so this expects order by identifier, not by
    // creation.
    EXPECT_EQ(identifiers(repo.allCompositions()), (std::vector<std::string>{"/blur", "/clock", "/x-ray"}));

    foundation::Dictionary builtIn{{"builtIn", true}};
    EXPECT_EQ(identifiers(repo.compositionsWithProtocolAndAttributes(kProtocolImageFilter, builtIn)),
              (std::vector<std::string>{"/blur", "/x-ray"}));
    // An empty protocol puts no condition on protocols; the name alone selects.
    EXPECT_EQ(identifiers(repo.compositionsWithProtocolAndAttributes("", {{"name", "Clock"}})),
              (std::vector<std::string>{"/clock"}));
    // Both conditions must hold: the name matches Clock, but Clock declares no protocol.
    EXPECT_TRUE(repo.compositionsWithProtocolAndAttributes(kProtocolImageFilter, {{"name", "Clock"}}).empty());

    // A folder that does not exist is reported as one skipped entry.
    auto missing = CompositionRepository().addFolder(dir.path() + "/nowhere");
    EXPECT_EQ(missing.added, 0u);
    ASSERT_EQ(missing.skipped.size(), 1u);
    EXPECT_NE(missing.skipped[0].message.find("nowhere"), std::string::npos);
}
