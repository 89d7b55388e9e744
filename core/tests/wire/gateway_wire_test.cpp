// The part store with each of its HTTP clients against a real S3-compatible gateway (the one the
// test command starts), through a service that hands out presigned UploadPart URLs: parts go
// straight to the gateway, and a URL the gateway refuses as expired is replaced by a forced
// refresh.
#include <gtest/gtest.h>

#include <thread>

#include "s3_gateway.h"
#include "upload/s3_store.h"
#include "wire_support.h"

using namespace ombrel;
using namespace ombrel::test;
using namespace std::chrono_literals;

namespace {

class GatewayWire : public WireTest, public ::testing::WithParamInterface<PartClient> {
 protected:
  void SetUp() override {
    _gateway = service::test::gatewayConfig("ombrel-wire-");
    if (!_gateway) GTEST_SKIP() << service::test::kNoGateway;
    WireTest::SetUp();
  }
  void customize(service::ServiceOptions& o) override {
    o.s3 = _gateway;
    // Long enough that the refreshed URL is still good when the store uses it (the gateway's
    // X-Amz-Date has whole seconds, so a URL lives between two and three seconds), short enough
    // that the first one has expired after the wait below.
    o.partUrlTtlSeconds = 3;
  }

  std::optional<service::S3Config> _gateway;
};

}  // namespace

TEST_P(GatewayWire, AUrlTheGatewayRefusesAsExpiredIsRefreshedAndThePartStored) {
  auto api = makeApi();
  api->setToken(QString::fromStdString(kPlusToken));
  Planned p = plan(20);
  const CreatedTransfer t = await(api->createTransfer(p.manifest, QStringLiteral("dev")));
  // The store is told the URLs live an hour, so it uses the create answer's URL as it is; the
  // service signed it for three seconds.
  const CreatedTransfer trusting(t.id(), t.uploadId(), t.ownerToken(), t.plan(), t.expiresAt(),
                                 t.link(), 3600, t.parts());
  std::this_thread::sleep_for(4000ms);
  svc().clearRequests();
  S3StoreOptions o;
  o.client = GetParam();
  S3UploadStore store(api, trusting, 1, o);
  const QByteArray sealed = patternBytes(36, 3);
  const QString etag = await(store.putChunk(0, sealed));
  EXPECT_TRUE(etag.startsWith(QLatin1Char('"'))) << etag.toStdString();
  // One forced refresh; the parts themselves never reached the service.
  EXPECT_EQ(requests("POST", "/parts").size(), 1u);
  EXPECT_TRUE(partPuts().empty());
  await(api->complete(t.id(), t.ownerToken(), {{1, etag}}));
}

INSTANTIATE_TEST_SUITE_P(BothClients, GatewayWire,
                         ::testing::Values(PartClient::Curl, PartClient::Qt), [](const auto& info) {
                           return info.param == PartClient::Curl ? "Curl" : "Qt";
                         });
