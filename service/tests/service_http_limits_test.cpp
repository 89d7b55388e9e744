// The service's HTTP layer under hostile clients: chunked and oversized bodies, oversized heads,
// connections that trickle bytes, and the bounds on connections and on uploads. Clients here are
// raw sockets, so that they can send what a well-behaved HTTP library never would; several bind
// their own loopback source address (127.0.1.x), which Linux routes to the service like
// 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/open_file_limit.h"
#include "raw_client.h"
#include "service_fixture.h"

namespace ombrel::service::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of `request` sent from `from` on a connection of its own, tried up to 50 times with
// `pause` between tries until it is 200: a connection closed just before frees its place a moment
// after its answer.
int statusOnceAPlaceIsFree(int port, const std::string& from, const std::string& request,
                           std::chrono::milliseconds pause) {
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    RawClient c(port, from);
    c.send(request);
    status = statusOf(c.readUntilClosed(2s));
    if (status != 200) std::this_thread::sleep_for(pause);
  }
  return status;
}

// VmHWM or VmRSS of this process (the service runs in it), in KiB.
int64_t memoryKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

class HttpLimitsTest : public ServiceTest {
 protected:
  void adjust(ServiceOptions& o) override {
    o.plusTokens = {"plus-token-1"};
    o.createsPerMinute = 0;
  }

  // The service still answers an ordinary request.
  void expectAnswering() {
    auto r = client().Get("/v1/me");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  std::string head(const std::string& method, const std::string& target,
                   const std::string& extra = "") const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra;
  }
};

// A chunked body must fit the same limits as one with a length, while it arrives: a create body
// streamed far past the part limit is refused without the service holding it, a part (which
// needs its length up front) is refused before anything is read, and a small chunked create
// still works.
TEST_F(HttpLimitsTest, ChunkedBodiesAreBoundedWhileTheyArrive) {
  // Drop what earlier tests and start-up left in the peak, then stream 64 MiB in 64 KiB chunks.
  std::ofstream("/proc/self/clear_refs") << "5";
  const int64_t before = memoryKiB("VmRSS");
  {
    RawClient c(service->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(head("POST", "/v1/transfers",
                            "Content-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n")));
    // Sent from a thread of its own while the answer is read, as a client that reads while it
    // sends would: the service answers once the body passes its limit.
    std::atomic<int> sent{0};
    std::thread sender([&] {
      const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      while (sent < 1024 && c.send(chunk)) ++sent;
    });
    const std::string answer = c.readUntilClosed();
    c.close();
    sender.join();
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 200);
    EXPECT_NE(answer.find("body_too_large"), std::string::npos);
    EXPECT_LT(sent, 1024) << "the service read a 64 MiB body to its end";
  }
  const int64_t peak = memoryKiB("VmHWM");
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 32 * 1024) << "peak grew from " << before << " to " << peak << " KiB";
  expectAnswering();

  // A part without a length: refused at once, nothing stored.
  const ordered_json created = create(kChunk);
  const Url part = parseUrl(partUrl(created, 1));
  {
    RawClient c(service->port());
    ASSERT_TRUE(c.send(head("PUT", part.pathAndQuery, "Transfer-Encoding: chunked\r\n\r\n")));
    c.send("10\r\n0123456789abcdef\r\n0\r\n\r\n");
    const std::string answer = c.readUntilClosed();
    EXPECT_EQ(statusOf(answer), 411) << answer.substr(0, 200);
  }
  EXPECT_FALSE(fs::exists(service->partPath(created["id"], 1)));

  // A chunked create of ordinary size is read whole and served.
  const std::string body = createBody(randomId(), kChunk).dump();
  const std::string first = body.substr(0, body.size() / 2), rest = body.substr(first.size());
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  RawClient c(service->port());
  ASSERT_TRUE(c.send(head("POST", "/v1/transfers",
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                          "Connection: close\r\n\r\n") +
                     chunk(first) + chunk(rest) + "0\r\n\r\n"));
  const std::string answer = c.readUntilClosed();
  EXPECT_EQ(statusOf(answer), 201) << answer.substr(0, 300);
}

// Status lines in what came back: the number of answers (bodies here are JSON).
int answersIn(const std::string& text) {
  int count = 0;
  for (std::size_t at = 0; (at = text.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) ++count;
  return count;
}

// A request whose body cannot be delimited for sure (a Transfer-Encoding other than chunked
// alone, one next to a Content-Length, Content-Lengths that disagree, any Transfer-Encoding in
// HTTP/1.0) is answered 400 and its connection closed, so that a request hidden in its body is
// never answered as the next one. A repeated Content-Length of one value is that length.
TEST_F(HttpLimitsTest, RequestsWithoutOneSureBodyLengthAreRefusedAndClosed) {
  const std::string hidden = head("GET", "/v1/me", "\r\n");
  const std::string length = std::to_string(hidden.size());
  const std::string lastChunk = "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string fields;
    std::string body;
    std::string version = "HTTP/1.1";
  };
  const Case cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", hidden},
      {"chunked, then identity", "Transfer-Encoding: chunked, identity\r\n", hidden},
      {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", lastChunk + hidden},
      {"chunked twice in one field", "Transfer-Encoding: chunked, chunked\r\n", lastChunk + hidden},
      {"chunked in two fields", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       lastChunk + hidden},
      {"gzip with a length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", hidden},
      {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n",
       lastChunk + hidden},
      {"a length with chunked", "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n",
       lastChunk + hidden},
      {"two lengths", "Content-Length: 0\r\nContent-Length: " + length + "\r\n", hidden},
      {"a list of two lengths", "Content-Length: 0, " + length + "\r\n", hidden},
      {"HTTP/1.0 with chunked", "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n",
       lastChunk + hidden, "HTTP/1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(service->port());
    ASSERT_TRUE(client.send("POST /v1/transfers " + c.version +
                            "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + c.fields +
                            "\r\n" + c.body));
    const std::string answer = client.readUntilClosed(5s);
    EXPECT_EQ(statusOf(answer), 400) << answer;
    EXPECT_EQ(answersIn(answer), 1) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }

  // One length given twice, in two fields or in a list: the body is read by it.
  for (const bool list : {false, true}) {
    const std::string body = createBody(randomId(), kChunk).dump();
    const std::string size = std::to_string(body.size());
    const std::string fields =
        "Content-Length: " + size + (list ? ", " + size : "\r\nContent-Length: " + size);
    SCOPED_TRACE(fields);
    RawClient client(service->port());
    ASSERT_TRUE(client.send(
        head("POST", "/v1/transfers", "Content-Type: application/json\r\n" + fields + "\r\n\r\n") +
        body + hidden));
    std::string answers;
    for (int i = 0; i < 100 && answersIn(answers) < 2; ++i) answers += client.readUntilClosed(50ms);
    EXPECT_EQ(statusOf(answers), 201) << answers;
    EXPECT_EQ(answersIn(answers), 2) << answers;  // and the next request on the connection
  }
  expectAnswering();
}

// Heads above the size or field-count cap are refused (431) and the connection closes; a
// request line or header value that never ends is refused the same way instead of being
// collected without end.
TEST_F(HttpLimitsTest, OversizedHeadsAreRefused) {
  auto fields = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": x\r\n";
    return out;
  };
  const std::string manyFields = fields(200);
  struct Case {
    const char* what;
    std::string request;
  };
  const Case cases[] = {
      {"one long header value",
       head("GET", "/v1/me", "X-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n")},
      {"many header fields", head("GET", "/v1/me", manyFields + "\r\n")},
      {"a long request target", "GET /v1/me?" + std::string(64 * 1024, 'q') + " HTTP/1.1\r\n\r\n"},
      {"a head that never ends", head("GET", "/v1/me", "X-Long: " + std::string(1 << 20, 'b'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(service->port());
    client.send(c.request);
    const std::string answer = client.readUntilClosed();
    EXPECT_EQ(statusOf(answer), 431) << answer.substr(0, 200);
  }
  // Within the caps: served.
  RawClient ok(service->port());
  ok.send(head("GET", "/v1/me",
               fields(50) + "X-Long: " + std::string(8000, 'a') + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(ok.readUntilClosed()), 200);
  expectAnswering();
}

// 200 connections that send a byte every 4 s (half of them in the head, half in a part's body)
// hold no worker that others need: a whole create, upload and complete goes through meanwhile,
// in bounded time.
TEST_F(HttpLimitsTest, SlowConnectionsDoNotStarveAnUpload) {
  const ordered_json target = create(kChunk);
  const Url part = parseUrl(partUrl(target, 1));
  std::vector<RawClient> slow;
  for (int i = 0; i < 200; ++i) {
    // 20 source addresses with 10 connections each: within the per-address bound.
    RawClient c(service->port(), "127.0.1." + std::to_string(1 + i % 20));
    ASSERT_TRUE(c.connected()) << i;
    if (i % 2 == 0) {
      c.send("GET /v1/me HTTP/1.1\r\n");
    } else {
      c.send(head("PUT", part.pathAndQuery,
                  "Content-Length: " + std::to_string(kSealedChunk) + "\r\n\r\n"));
    }
    slow.push_back(std::move(c));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // One byte per connection every 4 s, for at most a minute.
    for (int round = 0; round < 15 && !done; ++round) {
      for (auto& c : slow) c.send(round % 2 ? "\r" : "X");
      for (int i = 0; i < 40 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  const auto start = Clock::now();
  const int64_t plain = 2 * kChunk + 1000;
  const ordered_json created = create(plain, bearer("plus-token-1"));
  const auto etags = uploadAll(created, plain);
  auto completed = post("/v1/transfers/" + created["id"].get<std::string>() + "/complete",
                        ordered_json::parse(completeBody(etags)), owner(created["ownerToken"]));
  const auto elapsed = Clock::now() - start;
  done = true;
  trickle.join();
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, 200) << completed->body;
  EXPECT_EQ(etags.size(), 3u);
  EXPECT_LT(elapsed, 15s);
}

// The bound on connections from one address: one over it is answered 503 and closed, another
// address is still served, and a freed place can be taken again.
TEST_F(HttpLimitsTest, ConnectionsPerAddressAreBounded) {
  ServiceOptions o;
  o.dataDir = dir.path();
  o.maxConnectionsPerAddress = 4;
  service.start(o);

  std::vector<RawClient> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(service->port(), "127.0.1.7");
    ASSERT_TRUE(held.back().connected());
  }
  const std::string me = head("GET", "/v1/me", "Connection: close\r\n\r\n");
  // The service admits connections in the order it accepts them; a fifth one waits for none.
  RawClient over(service->port(), "127.0.1.7");
  const std::string refused = over.readUntilClosed(5s);
  EXPECT_EQ(statusOf(refused), 503) << refused;
  EXPECT_NE(refused.find("\"busy\""), std::string::npos);

  RawClient other(service->port(), "127.0.1.8");
  ASSERT_TRUE(other.send(me));
  EXPECT_EQ(statusOf(other.readUntilClosed()), 200);

  // A held connection is used and closed; its place is free again shortly after.
  ASSERT_TRUE(held[0].send(me));
  EXPECT_EQ(statusOf(held[0].readUntilClosed()), 200);
  EXPECT_EQ(statusOnceAPlaceIsFree(service->port(), "127.0.1.7", me, 20ms), 200);
}

// Part uploads whose bodies trickle in hold a connection each, so they are bounded below the
// connections (at half of them by default): those past the bound are answered 503 with
// Retry-After before their bodies are read, also to a client that goes on sending, and the
// connections left serve every other request.
TEST_F(HttpLimitsTest, UploadsPastTheirBoundAreRefusedAtOnce) {
  ServiceOptions o;
  o.dataDir = dir.path();
  o.maxConnections = 8;
  service.start(o);
  const ordered_json created = create(kChunk);
  const std::string put = head("PUT", parseUrl(partUrl(created, 1)).pathAndQuery,
                               "Content-Length: " + std::to_string(kSealedChunk) + "\r\n\r\n");

  std::vector<RawClient> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(service->port(), "127.0.1.9");
    ASSERT_TRUE(slow.back().send(put + std::string(100, 'x')));
  }
  auto puts = [&] {
    int n = 0;
    for (const auto& r : service->requests()) n += r.method == "PUT";
    return n;
  };
  for (int i = 0; i < 200 && puts() < 8; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(puts(), 8);

  // Four are answered (bounded wait for the answers); the other four are still being read.
  std::vector<std::string> answers;
  std::vector<bool> answered(slow.size(), false);
  for (int round = 0; round < 100 && answers.size() < 4; ++round) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (answered[i]) continue;
      std::string answer = slow[i].readSome(4096, 10ms);
      if (answer.empty()) continue;
      answer += slow[i].readUntilClosed(5s);
      slow[i].close();
      answered[i] = true;
      answers.push_back(answer);
    }
  }
  ASSERT_EQ(answers.size(), 4u);
  for (const std::string& answer : answers) {
    EXPECT_EQ(statusOf(answer), 503) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 5\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"busy\""), std::string::npos) << answer;
  }

  // Another request is served beside the four uploads (a few tries: the refused connections close
  // just after their answers).
  const std::string me = head("GET", "/v1/me", "Connection: close\r\n\r\n");
  EXPECT_EQ(statusOnceAPlaceIsFree(service->port(), "127.0.1.10", me, 50ms), 200);

  // One more upload whose client sends its whole body without waiting gets the same answer.
  RawClient eager(service->port(), "127.0.1.10");
  ASSERT_TRUE(eager.send(put));
  std::thread sender([&] { eager.send(std::string(kSealedChunk, 'y')); });
  const std::string refused = eager.readUntilClosed(10s);
  sender.join();  // ends once the service has closed the connection
  eager.close();
  EXPECT_EQ(statusOf(refused), 503) << refused;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    if (!answered[i]) {
      EXPECT_TRUE(slow[i].readSome(1, 0ms).empty());
    }
  }
}

// The read budget on its own, with short periods: a head or a body that trickles in is cut off
// once it falls behind the minimum rate, one that keeps the rate is read whole.
TEST(HttpServerTest, TricklingHeadsAndBodiesAreCutOff) {
  HttpServer server;
  server.limits().readGrace = 1s;
  server.limits().maxHeadTime = 3s;
  server.limits().minBytesPerSecond = 1000;
  std::atomic<int> bodiesRead{0};
  server.Put("/sink", [&](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    if (reader([](const char*, std::size_t) { return true; })) ++bodiesRead;
    res.status = 200;
  });
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  struct Case {
    const char* what;
    std::string start;    // sent at once
    std::string trickle;  // then one byte every 100 ms (10 bytes/s), as long as it lasts
    bool cut;
  };
  const std::string put = "PUT /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  const Case cases[] = {
      {"trickled head", "PUT /sink HTTP/1.1\r\n", std::string(200, 'X'), true},
      {"trickled body", put, std::string(200, 'b'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.start));
    const auto start = Clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < c.trickle.size() && !closed; ++i) {
      if (!client.send(c.trickle.substr(i, 1))) break;
      closed = client.closedWithin(100ms);
    }
    EXPECT_TRUE(closed || client.closedWithin(1s));
    EXPECT_LT(Clock::now() - start, 8s);
  }
  EXPECT_EQ(bodiesRead, 0);

  // At the rate (100 kB in one go after the head): read whole and answered.
  RawClient fast(port);
  ASSERT_TRUE(
      fast.send("PUT /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n"
                "Connection: close\r\n\r\n" +
                std::string(100000, 'f')));
  const std::string answer = fast.readUntilClosed(2s);
  EXPECT_EQ(statusOf(answer), 200) << answer;
  EXPECT_EQ(bodiesRead, 1);
  server.stop();
  serving.join();
}

// A body sent well above the minimum rate still ends at the body's time cap, and an answer read
// well above it ends at the answer's cap: neither is renewed by every byte that moves.
TEST(HttpServerTest, BodiesAndAnswersEndAtTheirTimeCap) {
  HttpServer server;
  server.limits().readGrace = 1s;
  server.limits().minBytesPerSecond = 1000;
  server.limits().maxBodyTime = 2s;
  server.limits().writeTimeout = 2s;
  server.limits().maxWriteTime = 2s;
  std::atomic<int> bodiesRead{0};
  server.Put("/sink", [&](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    if (reader([](const char*, std::size_t) { return true; })) ++bodiesRead;
    res.status = 200;
  });
  server.Get("/large", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(std::size_t{1} << 30, "application/octet-stream",
                             [](std::size_t, std::size_t left, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'x');
                               return sink.write(block.data(), std::min(left, block.size()));
                             });
  });
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  // 1 MB at about 20 kB/s, twenty times the minimum rate: cut off after 2 s, not read for 50 s.
  {
    RawClient client(port);
    ASSERT_TRUE(client.send("PUT /sink HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
    const auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < 8s)
      closed = !client.send(std::string(1000, 'b')) || client.closedWithin(50ms);
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, 5s);
  }
  EXPECT_EQ(bodiesRead, 0);

  // 1 GiB read at a few MB/s, never stalling for long: the server gives up after 2 s.
  for (int i = 0; i < 100 && server.connectionCount() > 0; ++i) std::this_thread::sleep_for(20ms);
  {
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /large HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto start = Clock::now();
    std::size_t received = 0;
    while (Clock::now() - start < 8s) {
      received += client.readSome(64 * 1024, 10ms).size();
      if (received > 0 && server.connectionCount() == 0) break;  // served, then ended
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server.connectionCount(), 0);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_GT(received, 0u);
  }
  server.stop();
  serving.join();
}

// A content provider that hands over more than its answer announced: nothing past the announced
// length goes out, and the connection closes with the answer short, so that the client sees it
// broken instead of taking other bytes as the body or as the next answer.
TEST(HttpServerTest, AnswersNeverPassTheirAnnouncedLength) {
  HttpServer server;
  server.Get("/over", [](const httplib::Request& req, httplib::Response& res) {
    const bool inPieces = req.has_param("pieces");
    res.set_content_provider(10, "application/octet-stream",
                             [inPieces](std::size_t, std::size_t, httplib::DataSink& sink) {
                               const std::string bytes = "0123456789abcdefghij";
                               if (!inPieces) return sink.write(bytes.data(), bytes.size());
                               return sink.write(bytes.data(), 6) &&
                                      sink.write(bytes.data() + 6, 14);
                             });
  });
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  for (const std::string target : {"/over", "/over?pieces=1"}) {
    SCOPED_TRACE(target);
    RawClient client(port);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string answer = client.readUntilClosed(5s);
    const auto end = answer.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos) << answer;
    EXPECT_LT(answer.size() - end - 4, 10u) << answer;
  }
  server.stop();
  serving.join();
}

// At start a service takes every open file its hard limit allows, and says so on standard error
// when even that is below what its connections may need (no bound: nothing to say).
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneAndAShortHardLimitIsReported) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  struct Case {
    int maxConnections;
    bool reported;
  };
  // Linux never allows 2^32 open files; 100 connections fit in any hard limit a test runs under.
  for (const Case c :
       {Case{100, false}, Case{0, false}, Case{std::numeric_limits<int>::max(), true}}) {
    SCOPED_TRACE(c.maxConnections);
    TempDir dir;
    const fs::path file = dir.path() / "log";
    std::FILE* log = std::fopen(file.c_str(), "w");
    ASSERT_NE(log, nullptr);
    const OpenFileLimit limit = raiseOpenFileLimit(c.maxConnections, log);
    std::fclose(log);
    std::ifstream in(file);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    EXPECT_EQ(limit.soft, now.rlim_cur);
    EXPECT_EQ(limit.hard, before.rlim_max);
    if (c.reported) {
      EXPECT_NE(text.find("open-file limit is " + std::to_string(before.rlim_max)),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("--max-connections"), std::string::npos) << text;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    } else {
      EXPECT_EQ(text, "");
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace ombrel::service::test
