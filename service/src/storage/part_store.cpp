/*
 * Keeps transfer parts as files and makes each one durable before it is reported as stored. A
 * Writer goes through write, finish and commit in that order: bytes go to a temporary file while
 * the MD5 and size are tallied, finish syncs and closes it, and commit renames it and syncs the
 * folder. abort, which the destructor also runs, removes whatever is still temporary. The reading
 * side holds no index: it works from file names and contents on disk, so its answers hold after a
 * restart.
 */
#include "storage/part_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "api/api_requests.h"

namespace fs = std::filesystem;

namespace ombrel::service {

namespace {
constexpr const char* kTempMarker = ".tmp-";

// Makes a folder's entries (a file renamed into it, a folder made in it) survive a power cut.
void syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot open " + folder.string());
  const int rc = ::fsync(fd);
  // Saved at once, because close() may overwrite errno before the error is thrown.
  const int error = errno;
  ::close(fd);
  if (rc != 0)
    throw std::system_error(error, std::generic_category(), "cannot sync " + folder.string());
}
}  // namespace

PartStore::PartStore(fs::path root) : _root(std::move(root)) {}

fs::path PartStore::dir(const std::string& id) const {
  // The id becomes a path component, so this check is what keeps every path built here inside the
  // root.
  if (!isTransferId(id)) throw std::invalid_argument("not a transfer id");
  return _root / id;
}

fs::path PartStore::path(const std::string& id, int64_t partNumber) const {
  if (partNumber < 1) throw std::invalid_argument("part numbers start at 1");
  return dir(id) / (std::to_string(partNumber) + ".part");
}

PartStore::Writer::Writer(const PartStore& store, const std::string& id, int64_t partNumber)
    : _final(store.path(id, partNumber)) {
  // A transfer's first part makes its folder: the folder's entry is synced into the parts folder.
  if (fs::create_directories(_final.parent_path())) syncFolder(_final.parent_path().parent_path());
  _temp = _final;
  // Six random bytes give twelve hex digits, so part 7 is written as "7.part.tmp-" plus those
  // digits. Two uploads of the same part thus get separate files, and O_EXCL refuses a name
  // already taken. Staying in the final folder keeps the rename within one file system.
  _temp += kTempMarker + detail::hex(detail::randomBytes(6));
  _fd = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (_fd < 0)
    throw std::system_error(errno, std::generic_category(), "cannot create " + _temp.string());
}

PartStore::Writer::~Writer() {
  abort();
}

bool PartStore::Writer::write(const char* data, std::size_t size) {
  if (_fd < 0) return false;
  // Digest and size take the whole block before it is written. After a false return they no longer
  // describe the file, so the caller has to give the writer up instead of committing it.
  _md5.update(data, size);
  _size += static_cast<int64_t>(size);
  while (size > 0) {
    // write() may take fewer bytes than asked; the loop goes on with the rest, and a call
    // interrupted by a signal is repeated.
    const ssize_t n = ::write(_fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void PartStore::Writer::finish() {
  if (_fd < 0) throw std::runtime_error("part writer is closed");
  const int fd = _fd;
  // Given up before the close, so that a later abort() cannot close the same descriptor number
  // again.
  _fd = -1;
  // The bytes reach the disk under the temporary name, before the part takes its own name.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) {
    std::error_code ec;
    fs::remove(_temp, ec);
    _temp.clear();
    throw std::runtime_error("cannot write " + _final.string());
  }
  _finished = true;
}

PartInfo PartStore::Writer::commit() {
  if (!_finished) finish();
  std::error_code ec;
  fs::rename(_temp, _final, ec);
  if (ec) {
    fs::remove(_temp, ec);
    _temp.clear();
    throw std::runtime_error("cannot store " + _final.string());
  }
  // The temporary name is gone now; clearing it leaves the destructor nothing to remove.
  _temp.clear();
  // The new name survives a power cut before the part counts (the caller lists it, and a
  // complete may then rely on it).
  syncFolder(_final.parent_path());
  return {etagFor(_md5.hexDigest()), _size};
}

void PartStore::Writer::abort() {
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
  if (!_temp.empty()) {
    std::error_code ec;
    fs::remove(_temp, ec);
    _temp.clear();
  }
}

std::optional<PartInfo> PartStore::inspect(const std::string& id, int64_t partNumber) const {
  const fs::path file = path(id, partNumber);
  // The whole file is read to rebuild the MD5, so the cost grows with the part's size; a read
  // error gives no result, just like an absent file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  detail::Md5 md5;
  int64_t size = 0;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      break;
    }
    md5.update(buffer.data(), static_cast<std::size_t>(n));
    size += n;
  }
  return PartInfo{etagFor(md5.hexDigest()), size};
}

bool PartStore::hasParts(const std::string& id) const {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir(id), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) return true;
  }
  return false;
}

std::set<int64_t> PartStore::partNumbers(const std::string& id) const {
  std::set<int64_t> numbers;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir(id), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // "<number>.part"; temporary files carry a marker after it and are not taken.
    const std::string name = it->path().filename().string();
    // Five characters are ".part", so at most nine digits remain, which std::stoll always holds:
    // "12.part" gives 12, while a ten-digit name is passed over.
    if (name.size() <= 5 || name.size() > 14 || name.compare(name.size() - 5, 5, ".part") != 0)
      continue;
    const std::string number = name.substr(0, name.size() - 5);
    if (std::all_of(number.begin(), number.end(),
                    [](unsigned char c) { return c >= '0' && c <= '9'; }))
      numbers.insert(std::stoll(number));
  }
  return numbers;
}

void PartStore::removeTransfer(const std::string& id) const {
  std::error_code ec;
  // Errors are dropped, and a folder that does not exist counts as removed.
  fs::remove_all(dir(id), ec);
}

void PartStore::removeTemporaryFiles() const {
  std::error_code ec;
  if (!fs::is_directory(_root, ec)) return;
  // Goes by name alone and would also take the file of a Writer still at work, whose commit would
  // then fail. It has to run while no part is being received.
  for (auto it = fs::recursive_directory_iterator(_root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) &&
        it->path().filename().string().find(kTempMarker) != std::string::npos)
      fs::remove(it->path(), ec);
  }
}

}  // namespace ombrel::service
