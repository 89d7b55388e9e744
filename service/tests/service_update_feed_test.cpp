// The update feed route: the configured file as it is at each request, with the feed's media
// type, and 404 when no file is configured or it cannot be read.
#include <fstream>

#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

const char* kFeedPath = "/update/appcast-linux.xml";

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good());
}

class UpdateFeedTest : public ServiceTest {
 protected:
  void adjust(ServiceOptions& o) override { o.updateFeedFile = feedFile(); }
  fs::path feedFile() const { return dir.path() / "feed.xml"; }
};

TEST_F(UpdateFeedTest, ServesTheFileAsItIsAtEachRequest) {
  // Bytes that are not text must come back unchanged too.
  const std::string first = "<rss version=\"2.0\"><channel/></rss>\n\xc3\xa9\r\n";
  const std::string second = std::string(300000, 'x') + "<rss/>";
  for (const std::string& text : {first, second}) {
    write(feedFile(), text);
    const httplib::Result answer = client().Get(kFeedPath);
    const auto& r = must(answer);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.get_header_value("Content-Type"), "application/rss+xml; charset=utf-8");
  }

  fs::remove(feedFile());
  const httplib::Result missing = client().Get(kFeedPath);
  EXPECT_EQ(must(missing).status, 404);
  EXPECT_EQ(json(missing)["error"], "not_found");
}

TEST_F(ServiceTest, ServesNoUpdateFeedWithoutOne) {
  const httplib::Result r = client().Get(kFeedPath);
  EXPECT_EQ(must(r).status, 404);
  EXPECT_EQ(json(r)["error"], "not_found");
}

}  // namespace
}  // namespace ombrel::service::test
