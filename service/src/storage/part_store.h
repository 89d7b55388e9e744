#pragma once

// The object store of the transfer service: one folder per transfer under <data>/parts, one file
// per part named by its number. Every path is built from a checked transfer id and an integer
// part number only. A part is written whole under a temporary name, synced, renamed into place and
// its folder synced, so a reader never sees half a part, an interrupted upload leaves nothing
// behind, and a part that counts survives a power cut.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "service_crypto.h"

namespace ombrel::service {

struct PartInfo {
  std::string etag;  // quoted, as answered to the PUT
  int64_t size = 0;
};

class PartStore {
 public:
  explicit PartStore(std::filesystem::path root);

  const std::filesystem::path& root() const { return _root; }
  // Throw std::invalid_argument for an id that is not 22 base64url characters or a part number
  // below 1.
  std::filesystem::path dir(const std::string& id) const;
  std::filesystem::path path(const std::string& id, int64_t partNumber) const;

  // Receives one part: bytes go to a temporary file in the transfer's folder while an MD5 of
  // them is kept for the ETag. Nothing is visible under the part's name before commit();
  // destroying an uncommitted writer removes the temporary file.
  class Writer {
   public:
    Writer(const PartStore& store, const std::string& id, int64_t partNumber);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    bool write(const char* data, std::size_t size);  // false after a write error
    // Syncs the bytes to disk and closes the file, still under its temporary name; throws
    // std::runtime_error on failure (the file is removed). Called by commit() when not before:
    // apart, it may run without the lock that commit() needs.
    void finish();
    // Renames the synced file into place and syncs its folder, so that the part survives a power
    // cut from the moment it counts; throws std::runtime_error on failure.
    PartInfo commit();
    void abort();
    int64_t size() const { return _size; }

   private:
    std::filesystem::path _final;
    std::filesystem::path _temp;
    int _fd = -1;
    bool _finished = false;
    int64_t _size = 0;
    detail::Md5 _md5;
  };

  // Size and ETag of a stored part, read back from disk (after a restart); none when absent.
  std::optional<PartInfo> inspect(const std::string& id, int64_t partNumber) const;
  // Whether the transfer's folder holds a stored part (temporary files do not count).
  bool hasParts(const std::string& id) const;
  // The numbers of the stored parts of a transfer (temporary files do not count), read from the
  // folder's names alone.
  std::set<int64_t> partNumbers(const std::string& id) const;
  // Deletes a transfer's folder with every part in it.
  void removeTransfer(const std::string& id) const;
  // Deletes temporary files that a crash left behind.
  void removeTemporaryFiles() const;

  static std::string etagFor(const std::string& md5Hex) { return "\"" + md5Hex + "\""; }

 private:
  std::filesystem::path _root;
};

}  // namespace ombrel::service
