// The guide page: escaping of the folder, the two openings, the page name and its file.
#include "install/guide.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/path.h"
#include "platform/platform.h"
#include "support/support_tempdir.h"

namespace lumaret {
namespace {

// Renders the install guide for a folder and checks the HTML as plain text: escaping, the two
// openings, embedded images and the page's file name. The page tests go through this helper, which
// reports a rendering error as a test failure and returns an empty string, so the caller's own
// checks still run.
std::string render(std::string_view folder, bool fresh) {
  auto page = installGuide(folder, fresh);
  EXPECT_TRUE(page) << (page ? "" : page.error().message());
  return page ? *page : std::string();
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches would count too.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(InstallGuide, FolderIsEscapedTextNeverMarkup) {
  const std::string folder = R"(C:\a<b>&"c"'d\<script>x</script>)";
  const std::string page = render(folder, true);
  EXPECT_NE(page.find(R"(<code id="folder">C:\a&lt;b&gt;&amp;&quot;c&quot;&apos;d\&lt;script&gt;)"
                      R"(x&lt;/script&gt;</code>)"),
            std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  // A folder name that got through unescaped would raise this count to 2.
  EXPECT_EQ(count(page, "<script>"), 1u);  // the page's own copy-button script only
}

TEST(InstallGuide, OpeningsDifferOnlyInTheOpening) {
  const std::string fresh = render("/home/u/Lumaret", true);
  const std::string adopted = render("/home/u/Lumaret", false);
  // Without this difference the comparison at the end would pass even if the flag had no effect.
  ASSERT_NE(fresh, adopted);
  EXPECT_NE(fresh.find("文件已准备好"), std::string::npos);
  EXPECT_EQ(fresh.find("已连接到你现有的插件"), std::string::npos);
  EXPECT_NE(adopted.find("已连接到你现有的插件"), std::string::npos);
  EXPECT_EQ(adopted.find("文件已准备好"), std::string::npos);

  // Cut out the heading and lead paragraph: what is left is identical.
  auto withoutOpening = [](const std::string& page) {
    const auto begin = page.find("<h1>");
    // The search for the closing tag starts at the lead paragraph, so an earlier paragraph cannot
    // end the cut. The tag itself stays in the remainder of both pages.
    const auto end = page.find("</p>", page.find("class=\"lead\""));
    EXPECT_NE(begin, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return page.substr(0, begin) + page.substr(end);
  };
  EXPECT_EQ(withoutOpening(fresh), withoutOpening(adopted));
}

TEST(InstallGuide, SelfContainedWithInlineIllustrations) {
  const std::string page = render("/x", true);
  EXPECT_EQ(count(page, "src=\"data:image/svg+xml;base64,"), 2u);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
  for (std::string_view id : {"folder", "chrome", "edge"}) {
    // Each copy button must name exactly one element, so both the reference and the id occur once.
    EXPECT_EQ(count(page, "data-copy=\"" + std::string(id) + "\""), 1u) << id;
    EXPECT_EQ(count(page, "id=\"" + std::string(id) + "\""), 1u) << id;
  }
  // The data URLs decode to the illustrations, each a 700 x 390 drawing with a title.
  std::size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    // Adding 7 skips the length of "base64,", which puts the position on the first payload
    // character. The next round searches from there and so finds the second image.
    at = page.find("base64,", at) + 7;
    auto svg = decodeBase64(page.substr(at, page.find('"', at) - at));
    ASSERT_TRUE(svg);
    EXPECT_NE(svg->find("viewBox=\"0 0 700 390\""), std::string::npos);
    EXPECT_NE(svg->find("<title>"), std::string::npos);
  }
}

TEST(InstallGuide, PageNameFollowsTheFolder) {
  const std::string name = guidePageName("C:\\Users\\u\\Lumaret");
  EXPECT_EQ(name, guidePageName("C:\\Users\\u\\Lumaret"));
  // The name depends on letter case, even for a Windows path.
  EXPECT_NE(name, guidePageName("C:\\Users\\u\\lumaret"));
  // The checks above compare the function only with itself; this fixed value also catches a change
  // in how the name is derived.
  EXPECT_EQ(name, "完成安装-afac34486861.html");  // one known answer
}

}  // namespace
}  // namespace lumaret
