// zemtool: JSON documents for --json.
//
// Names on a ZEM volume are bytes, not text. A byte string goes into JSON
// as a string field whose value is the bytes read as UTF-8: control bytes
// (and " and \) escaped, every byte that is no part of a valid UTF-8
// sequence replaced by U+FFFD. When that replacement happened, a second
// field KEY_hex holds all the bytes as hex digits, so that the name is
// never lost: a reader takes KEY_hex when it is there, else KEY.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zemtool {

// The members of an object in order: key and the member's JSON text.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

std::string JsonString(const std::string& sBytes);
std::string JsonNumber(long long ll);
// A 32-bit field with ZEM_NONE as -1, as the text output shows it.
std::string JsonSigned(uint32_t ul);
std::string JsonBool(bool b);
std::string JsonObject(const JsonFields& vecFields);
std::string JsonArray(const std::vector<std::string>& vecItems);
// Add sKey with the bytes, and sKey_hex when they are not all UTF-8.
void AddBytes(JsonFields* pvecFields, const std::string& sKey, const std::string& sBytes);
// Print a document on standard output, with a line end.
void PrintJson(const std::string& sDocument);

}  // namespace zemtool
