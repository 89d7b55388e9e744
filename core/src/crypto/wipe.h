#pragma once
// Overwrites secrets in memory before their buffer goes back to the allocator (OpenSSL's
// cleanse, which the compiler cannot drop as a dead store).
//
// Qt's byte arrays and strings share their buffer between copies. A shared buffer is left alone,
// because another copy still reads it; the copy that holds it last wipes it. Each call leaves its
// argument empty.

#include <QByteArray>
#include <QString>
#include <string>

namespace ombrel {

void wipe(QByteArray& bytes);
void wipe(QString& text);
void wipe(std::string& text);

}  // namespace ombrel
