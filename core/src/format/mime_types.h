#pragma once
// The MIME type sealed with a file's name: a fixed table of common extensions, the same for the
// application and the command line, so a file is announced alike whichever sent it.
#include <QString>

namespace ombrel {

// The type for the file name's extension (case does not matter), or
// "application/octet-stream" when the table does not know it.
QString mimeTypeFor(const QString& fileName);

}  // namespace ombrel
