/*
 * Reads JSON answers strictly: jsonObject turns text into an object or nothing, and the typed
 * readers fetch members through member(), throwing TypeError instead of converting between types.
 */
#include "net/json_members.h"

#include <cstdint>
#include <limits>
#include <string>

#include "errors.h"

namespace ombrel::detail {

using Json = nlohmann::ordered_json;

// The reference points into the object, which must outlive it. On a value that is not an object,
// find() gives end(), so that too is reported as a missing member.
const Json& member(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end()) throw TypeError(std::string("missing member \"") + name + "\"");
  return *it;
}

QString stringMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  if (!v.is_string()) throw TypeError(std::string("member \"") + name + "\" is not a string");
  return QString::fromStdString(v.get<std::string>());
}

qint64 integerMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  // is_number_integer() is true for unsigned values as well, so 9223372036854775808, one above the
  // qint64 maximum, needs its own check. 5.0 is a float and is refused.
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() &&
       v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()))) {
    throw TypeError(std::string("member \"") + name + "\" is not an integer");
  }
  return v.get<qint64>();
}

bool boolMember(const Json& object, const char* name) {
  const Json& v = member(object, name);
  if (!v.is_boolean()) throw TypeError(std::string("member \"") + name + "\" is not a boolean");
  return v.get<bool>();
}

std::optional<Json> jsonObject(const QString& text) {
  const std::string utf8 = text.toStdString();
  if (!jsonDepthWithin(utf8)) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value.
  Json object = Json::parse(utf8, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  return object;
}

}  // namespace ombrel::detail
