// What a create, a complete and a revoke cost the transfer service with few and with many stored
// transfers.
//
//   service_state_bench [--transfers 10,100000] [--ops 300]
//
// For each count, a fresh data folder gets a state database with that many completed transfers
// (written in one transaction), the service starts on a loopback port, and `ops` transfers of
// 100 bytes are created, uploaded, completed and revoked one after the other over one keep-alive
// connection each. Prints one JSON line per count: the start (loading every transfer) in ms, and
// the median and 90th percentile of each call in microseconds. The part upload is not timed.

#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service_crypto.h"
#include "state/state_store.h"
#include "transfer_service.h"

using namespace ombrel::service;
using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Each run seeds a database, starts an in-process service over it and times HTTP calls against
// that service. The command line gives the list of counts, and every count goes through its own
// run with its own folder and service, so no stored state carries over. Within a run the order is
// fixed: the database is filled before the service loads it, and each create yields the part URL
// and owner token that the upload, complete and revoke need. A failed call throws, so the figures
// only cover runs in which every call succeeded.
constexpr int64_t kPlain = 100;
// This size, 116 bytes, is declared in the stored rows, the create request and the manifest, and
// is also the length of the uploaded body; they have to agree.
constexpr int64_t kSealed = kPlain + 16;

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Figures {
  double median = 0, p90 = 0;
};

// Takes a copy because sorting reorders the samples. The list must not be empty. With 300 samples
// it picks indexes 150 and 270; with one sample both figures are index 0.
Figures summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values[values.size() * 9 / 10]};
}

ordered_json manifestFor(const std::string& id) {
  return {{"v", 1},
          {"id", id},
          {"chunkSize", 8388608},
          {"chunkCount", 1},
          {"cipherSize", kSealed},
          {"meta", detail::b64u(detail::randomBytes(96))}};
}

// The store is local to this function, so it is closed before the service opens the same folder.
void prefill(const fs::path& dataDir, int count) {
  StateStore db(dataDir / "state.db");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::pair<Transfer, std::string>> rows;
  rows.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Transfer t;
    t.id = detail::b64u(detail::randomBytes(16));
    t.uploadId = detail::b64u(detail::randomBytes(16));
    t.ownerHash = detail::sha256Hex(t.id);
    t.plan = "plus";
    t.account = "token:prefilled";
    t.chunkCount = 1;
    t.cipherSize = kSealed;
    t.createdAt = now;
    // Thirty days in seconds, 2592000, keeps the stored transfers unexpired while the benchmark
    // runs.
    t.expiresAt = now + 30LL * 24 * 3600;
    t.state = Transfer::State::Complete;
    rows.emplace_back(t, manifestFor(t.id).dump());
  }
  db.insertAll(rows);
}

std::string run(int count, int ops) {
  std::string pattern = (fs::temp_directory_path() / "ombrel-state-bench-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so it needs the writable string; the folder
  // path is taken from it afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path dataDir = pattern;
  prefill(dataDir, count);

  ServiceOptions o;
  o.dataDir = dataDir;
  // Must match the bearer token sent with each create below.
  o.plusTokens = {"bench-plus"};
  o.createsPerMinute = 0;
  o.createsPerMinutePerAddress = 0;
  o.recordRequests = false;
  LocalService service(o);
  // The clock starts after construction, so only start() is measured.
  const auto startedAt = Clock::now();
  service.start();
  const double startMs = micros(Clock::now() - startedAt) / 1000;

  httplib::Client api("127.0.0.1", service.port());
  // Uploads use their own client, which keeps the untimed PUT off the connection being timed.
  httplib::Client parts("127.0.0.1", service.port());
  api.set_keep_alive(true);
  parts.set_keep_alive(true);
  // Heads and bodies go out in separate writes: without this, each POST waits for a delayed ACK.
  api.set_tcp_nodelay(true);
  parts.set_tcp_nodelay(true);
  const httplib::Headers plus = {{"Authorization", "Bearer bench-plus"}};
  std::vector<double> creates, completes, revokes;
  for (int i = 0; i < ops; ++i) {
    // The id is chosen here and travels in the manifest; complete and revoke address the transfer
    // by it.
    const std::string id = detail::b64u(detail::randomBytes(16));
    const ordered_json body = {{"chunkSize", 8388608},
                               {"chunkCount", 1},
                               {"cipherSize", kSealed},
                               {"manifest", manifestFor(id)},
                               {"deviceId", "benchDevice"}};
    auto t0 = Clock::now();
    // Serialising the body falls inside the timed span, while building it and parsing the answer
    // do not.
    auto created = api.Post("/v1/transfers", plus, body.dump(), "application/json");
    creates.push_back(micros(Clock::now() - t0));
    if (!created || created->status != 201) throw std::runtime_error("create failed");
    const ordered_json answer = ordered_json::parse(created->body);
    const std::string url = answer["parts"][0]["url"];
    const std::string owner = answer["ownerToken"];
    auto put = parts.Put(url.substr(url.find("/parts/")), std::string(kSealed, 'x'),
                         "application/octet-stream");
    if (!put || put->status != 200) throw std::runtime_error("part upload failed");
    // Gives {"parts":[{"n":1,"etag":"..."}]}, with the ETag the upload just returned.
    const ordered_json list = {
        {"parts", ordered_json::array({{{"n", 1}, {"etag", put->get_header_value("ETag")}}})}};

    const httplib::Headers ownerHeader = {{"X-Owner-Token", owner}};
    t0 = Clock::now();
    auto completed =
        api.Post("/v1/transfers/" + id + "/complete", ownerHeader, list.dump(), "application/json");
    completes.push_back(micros(Clock::now() - t0));
    if (!completed || completed->status != 200) throw std::runtime_error("complete failed");

    t0 = Clock::now();
    // Revoking before the next create leaves at most one unrevoked transfer beyond the stored
    // ones.
    auto revoked = api.Delete("/v1/transfers/" + id, ownerHeader);
    revokes.push_back(micros(Clock::now() - t0));
    if (!revoked || revoked->status != 200) throw std::runtime_error("revoke failed");
  }
  service.stop();
  std::error_code ec;
  // The service is stopped before its folder goes; the error code keeps a failed removal from
  // throwing away the results.
  fs::remove_all(dataDir, ec);

  const Figures c = summarise(creates), m = summarise(completes), r = summarise(revokes);
  char line[512];
  std::snprintf(line, sizeof line,
                "{\"transfers\":%d,\"ops\":%d,\"start_ms\":%.1f,"
                "\"create_us\":{\"median\":%.0f,\"p90\":%.0f},"
                "\"complete_us\":{\"median\":%.0f,\"p90\":%.0f},"
                "\"revoke_us\":{\"median\":%.0f,\"p90\":%.0f}}",
                count, ops, startMs, c.median, c.p90, m.median, m.p90, r.median, r.p90);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {10, 100000};
  int ops = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--ops") {
      ops = std::stoi(argv[i + 1]);
    } else if (arg == "--transfers") {
      counts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoi(item));
    } else {
      std::fprintf(stderr, "usage: service_state_bench [--transfers 10,100000] [--ops 300]\n");
      return 2;
    }
  }
  // At least one operation is required because summarise indexes into its samples.
  if (ops < 1 || counts.empty()) return 2;
  for (int count : counts) std::printf("%s\n", run(count, ops).c_str());
  return 0;
}
