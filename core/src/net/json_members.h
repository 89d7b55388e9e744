#pragma once
// Strict readers of JSON answers: required members of a given type, and a body read as a JSON
// object only when it is one and does not nest too deep.

#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "format/json_depth.h"

namespace ombrel::detail {

// Answers nesting deeper than this are refused before they are parsed (json_depth.h).
constexpr int kMaxJsonDepth = 64;
inline bool jsonDepthWithin(std::string_view text) {
  return jsonDepthWithin(text, kMaxJsonDepth);
}

// Strict readers of required JSON members; throw TypeError when missing or mistyped.
const nlohmann::ordered_json& member(const nlohmann::ordered_json& object, const char* name);
QString stringMember(const nlohmann::ordered_json& object, const char* name);
qint64 integerMember(const nlohmann::ordered_json& object, const char* name);
bool boolMember(const nlohmann::ordered_json& object, const char* name);

// The body as a JSON object, or nothing when it is not one or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::ordered_json> jsonObject(const QString& text);

}  // namespace ombrel::detail
