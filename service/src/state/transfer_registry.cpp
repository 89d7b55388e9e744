/*
 * Turns a JSON state document into transfer records, each paired with its manifest as text, and
 * maps transfer states to and from their stored names. loadLegacyState reads the whole file,
 * checks its nesting and version, then has readTransfer build one record per entry. Bad input is
 * reported by throwing, and the single catch block in loadLegacyState turns it into a renamed file
 * and an empty result. Nothing is kept between calls.
 */
#include "state/transfer_registry.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "api/api_requests.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace ombrel::service {

const char* stateName(Transfer::State s) {
  switch (s) {
    case Transfer::State::Uploading:
      return "uploading";
    case Transfer::State::Complete:
      return "complete";
    case Transfer::State::Revoked:
      return "revoked";
  }
  // Reached only by a value outside the enum; it is named as revoked, the state that live() never
  // accepts.
  return "revoked";
}

Transfer::State stateFrom(const std::string& s) {
  if (s == "uploading") return Transfer::State::Uploading;
  if (s == "complete") return Transfer::State::Complete;
  if (s == "revoked") return Transfer::State::Revoked;
  throw std::invalid_argument("unknown state " + s);
}

namespace {

std::pair<Transfer, std::string> readTransfer(const ordered_json& j) {
  Transfer t;
  t.id = j.at("id").get<std::string>();
  // The id later names a folder, and PartStore::dir throws for one that fails this same check.
  if (!isTransferId(t.id)) throw std::invalid_argument("bad transfer id");
  t.uploadId = j.at("uploadId").get<std::string>();
  t.ownerHash = j.at("ownerHash").get<std::string>();
  t.plan = j.at("plan").get<std::string>();
  t.account = j.at("account").get<std::string>();
  t.chunkCount = j.at("chunkCount").get<int64_t>();
  t.cipherSize = j.at("cipherSize").get<int64_t>();
  t.createdAt = j.at("createdAt").get<int64_t>();
  t.expiresAt = j.at("expiresAt").get<int64_t>();
  // This format has no reservation field, so the full sealed size counts as reserved.
  t.reserved = t.cipherSize;
  const ordered_json& manifest = j.at("manifest");
  t.state = stateFrom(j.at("state").get<std::string>());
  // sealedPartSize takes chunkCount - 1 full parts off the total to size the last one, so a count
  // below 1 has no meaning.
  if (t.chunkCount < 1 || !manifest.is_object()) throw std::invalid_argument("bad transfer");
  // Revoked before the move: its grace period starts now.
  if (t.state == Transfer::State::Revoked)
    t.endedAt = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return {std::move(t), manifest.dump()};
}

}  // namespace

std::vector<std::pair<Transfer, std::string>> loadLegacyState(const fs::path& file) {
  std::vector<std::pair<Transfer, std::string>> transfers;
  std::ifstream in(file, std::ios::binary);
  if (!in) return transfers;
  std::stringstream text;
  // An empty file leaves no text, fails in the try block below and is moved aside like a damaged
  // one.
  text << in.rdbuf();
  in.close();
  try {
    if (!jsonDepthWithin(text.str(), kMaxJsonDepth))
      throw std::invalid_argument("the state nests too deeply");
    const ordered_json doc = ordered_json::parse(text.str());
    if (doc.at("v").get<int>() != 1) throw std::invalid_argument("unknown state version");
    for (const ordered_json& j : doc.at("transfers")) transfers.push_back(readTransfer(j));
  } catch (const std::exception& e) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(ms);
    std::error_code ec;
    fs::rename(file, aside, ec);
    std::fprintf(stderr, "ombrel-service: %s is not a valid state file (%s); moved to %s\n",
                 file.c_str(), e.what(), aside.c_str());
    // One bad entry rejects the whole document: if the third of five throws, the two already read
    // are dropped too.
    transfers.clear();
  }
  return transfers;
}

}  // namespace ombrel::service
