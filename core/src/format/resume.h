#pragma once
// The resume state of one upload: which chunks object storage has accepted and the ETag of each,
// and the SHA-256 of the file they were sealed from. Its JSON document is
//   {"v":1,"id":…,"uploadId":…,"sha256":…,"done":{"<index>":"<etag>",…}}
// compact, members in this order, "uploadId" and "sha256" left out when there is none, "done" in
// the order the chunks were accepted, ETags exactly as storage returned them (quotes included).
//
// A chunk is sealed under a nonce fixed by its index: a resume may only seal the same bytes again.
// The file's hash is what tells that the file is still the one that was sent; states written
// before it was kept have none and still load.

#include <QHash>
#include <QString>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace ombrel {

class UploadState {
 public:
  // Accepted chunks in the order they were accepted: 0-based chunk index -> ETag.
  class DoneMap {
   public:
    using Entry = std::pair<qint64, QString>;

    // Adds an entry at the end, or replaces the ETag of an index already present in place.
    void set(qint64 index, QString etag);
    bool contains(qint64 index) const { return _pos.contains(index); }
    // The ETag of an index, or an empty text when it is not present.
    QString value(qint64 index) const;
    qsizetype size() const { return qsizetype(_entries.size()); }
    bool isEmpty() const { return _entries.empty(); }
    const std::vector<Entry>& entries() const { return _entries; }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

   private:
    std::vector<Entry> _entries;
    QHash<qint64, qsizetype> _pos;
  };

  explicit UploadState(QString id, std::optional<QString> uploadId = std::nullopt,
                       DoneMap done = {}, std::optional<QString> sha256 = std::nullopt);

  const QString& id() const { return _id; }
  const std::optional<QString>& uploadId() const { return _uploadId; }
  // 64 lowercase hex characters, when known.
  const std::optional<QString>& sha256() const { return _sha256; }
  void setSha256(std::optional<QString> sha256) { _sha256 = std::move(sha256); }
  const DoneMap& done() const { return _done; }
  DoneMap& done() { return _done; }
  // Part number (chunk index + 1) -> ETag of every accepted chunk: what completing a transfer
  // sends.
  std::map<qint64, QString> partEtags() const;

  nlohmann::ordered_json toJson() const;
  QString encode() const;

  // Throws FormatError for text that is not JSON, a "done" name that is not a decimal integer or
  // a "sha256" that is not 64 lowercase hex characters, TypeError for mistyped members,
  // TransferFormatError "upload state v" + value for a missing or other "v". Neither the
  // transfer nor the index range is checked here.
  static UploadState decode(const QString& text);

 private:
  QString _id;
  std::optional<QString> _uploadId;
  DoneMap _done;
  std::optional<QString> _sha256;
};

}  // namespace ombrel
