/*
 * Keeps the transfers in one JSON file, read and written as a whole. Loading accepts every entry
 * or none: a file that fails any check is renamed out of the way and the result is an empty map.
 * Saving writes a temporary file beside the target and renames it over the old one. The field
 * names and state words of both directions must stay in step. Nothing here locks, and saves of one
 * file share a temporary name, so they must not overlap.
 */
#include "transfer_registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "api_requests.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace ombrel::service {

namespace {

const char* stateName(Transfer::State s) {
  switch (s) {
    case Transfer::State::Uploading:
      return "uploading";
    case Transfer::State::Complete:
      return "complete";
    case Transfer::State::Revoked:
      return "revoked";
  }
  // Reached only by a value outside the enumerators, which is then stored as revoked.
  return "revoked";
}

Transfer::State stateFrom(const std::string& s) {
  if (s == "uploading") return Transfer::State::Uploading;
  if (s == "complete") return Transfer::State::Complete;
  if (s == "revoked") return Transfer::State::Revoked;
  throw std::invalid_argument("unknown state " + s);
}

// at() throws on a missing key and get() on a wrong type; like the explicit checks, these end in
// the handler of loadTransfers(), so one bad entry rejects the file.
Transfer readTransfer(const ordered_json& j) {
  Transfer t;
  t.id = j.at("id").get<std::string>();
  if (!isTransferId(t.id)) throw std::invalid_argument("bad transfer id");
  t.uploadId = j.at("uploadId").get<std::string>();
  t.ownerHash = j.at("ownerHash").get<std::string>();
  t.plan = j.at("plan").get<std::string>();
  t.account = j.at("account").get<std::string>();
  t.chunkCount = j.at("chunkCount").get<int64_t>();
  t.cipherSize = j.at("cipherSize").get<int64_t>();
  t.createdAt = j.at("createdAt").get<int64_t>();
  t.expiresAt = j.at("expiresAt").get<int64_t>();
  t.manifest = j.at("manifest");
  t.state = stateFrom(j.at("state").get<std::string>());
  if (t.chunkCount < 1 || !t.manifest.is_object()) throw std::invalid_argument("bad transfer");
  return t;
}

}  // namespace

TransferMap loadTransfers(const fs::path& file) {
  TransferMap transfers;
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened counts as no transfers and is not moved.
  if (!in) return transfers;
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  try {
    // Checked on the raw text, before a document is built from it.
    if (!jsonDepthWithin(text.str(), kMaxJsonDepth))
      throw std::invalid_argument("the state nests too deeply");
    const ordered_json doc = ordered_json::parse(text.str());
    if (doc.at("v").get<int>() != 1) throw std::invalid_argument("unknown state version");
    for (const ordered_json& j : doc.at("transfers")) {
      Transfer t = readTransfer(j);
      // emplace keeps the first entry when an id occurs twice.
      transfers.emplace(t.id, std::move(t));
    }
  } catch (const std::exception& e) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    fs::path aside = file;
    aside += ".corrupt-" + std::to_string(ms);
    std::error_code ec;
    // The error_code form does not throw when the rename fails, so loading still returns.
    fs::rename(file, aside, ec);
    std::fprintf(stderr, "ombrel-service: %s is not a valid state file (%s); moved to %s\n",
                 file.c_str(), e.what(), aside.c_str());
    // Drops the entries read before the bad one.
    transfers.clear();
  }
  return transfers;
}

void saveTransfers(const fs::path& file, const TransferMap& transfers) {
  ordered_json list = ordered_json::array();
  for (const auto& [id, t] : transfers) {
    ordered_json j;
    j["id"] = t.id;
    j["uploadId"] = t.uploadId;
    j["ownerHash"] = t.ownerHash;
    j["plan"] = t.plan;
    j["account"] = t.account;
    j["chunkCount"] = t.chunkCount;
    j["cipherSize"] = t.cipherSize;
    j["createdAt"] = t.createdAt;
    j["expiresAt"] = t.expiresAt;
    j["state"] = stateName(t.state);
    j["manifest"] = t.manifest;
    list.push_back(std::move(j));
  }
  ordered_json doc;
  doc["v"] = 1;
  doc["transfers"] = std::move(list);
  // dump() throws on text that is not valid UTF-8; at this point no file has been touched yet.
  const std::string text = doc.dump();

  fs::path temp = file;
  temp += ".tmp";
  // Truncation clears what an interrupted save may have left. Mode 0600 limits a newly created
  // file to its owner.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot write " + temp.string());
  const char* data = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write() may take only part: after 60 of 100 bytes, the next round starts at byte 60 with 40
    // left.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the real name is not given to contents still waiting to
  // reach the disk.
  ok = ok && ::fsync(fd) == 0;
  // close() stands first in the expression so that it also runs after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(temp, ec);
    throw std::runtime_error("cannot write " + temp.string());
  }
  // Replaces the old file in one step: a reader opens either the old state or the new one, never a
  // half-written file.
  fs::rename(temp, file);
}

}  // namespace ombrel::service
