// zemtool: JSON documents for --json.
#include "json.h"

#include <cstdio>

#include "zem_defs.h"
#include "zemtool.h"

namespace zemtool {

namespace {

// The length of the valid UTF-8 sequence at s[i], 0 when there is none
// (overlong forms, surrogates and values beyond U+10FFFF are not valid).
size_t Utf8Length(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  // 0x80 to 0xBF can only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms,
  // so they all give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  // The size test also keeps the reads below inside the string: a sequence cut off by the end
  // counts as invalid.
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  unsigned char c1 = b(i + 1);
  if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
  if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
  if (c == 0xF4 && c1 >= 0x90) return 0;  // beyond U+10FFFF
  return n;
}

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string JsonString(const std::string& sBytes) {
  std::string s = "\"";
  for (size_t i = 0; i < sBytes.size();) {
    unsigned char c = static_cast<unsigned char>(sBytes[i]);
    size_t n = Utf8Length(sBytes, i);
    if (n == 0) {
      s += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char acHex[8];
      snprintf(acHex, sizeof acHex, "\\u%04x", c);
      s += acHex;
    } else {
      s.append(sBytes, i, n);
    }
    i += n;
  }
  return s + "\"";
}

std::string JsonNumber(long long ll) { return std::to_string(ll); }

// Values other than ZEM_NONE print unsigned, so 3000000000 stays positive.
std::string JsonSigned(uint32_t ul) { return ul == ZEM_NONE ? "-1" : std::to_string(ul); }

std::string JsonBool(bool b) { return b ? "true" : "false"; }

// Keys are escaped here, but values go in verbatim, so they must already be JSON text, such as
// JsonString's result. Repeated keys are not merged.
std::string JsonObject(const JsonFields& vecFields) {
  std::string s = "{";
  for (size_t i = 0; i < vecFields.size(); ++i)
    s += (i ? ", " : "") + JsonString(vecFields[i].first) + ": " + vecFields[i].second;
  return s + "}";
}

std::string JsonArray(const std::vector<std::string>& vecItems) {
  std::string s = "[";
  for (size_t i = 0; i < vecItems.size(); ++i) s += (i ? ", " : "") + vecItems[i];
  return s + "]";
}

void AddBytes(JsonFields* pvecFields, const std::string& sKey, const std::string& sBytes) {
  pvecFields->emplace_back(sKey, JsonString(sBytes));
  if (IsUtf8(sBytes)) return;
  std::string sHex;
  for (unsigned char c : sBytes) {
    char acHex[3];
    snprintf(acHex, sizeof acHex, "%02x", c);
    sHex += acHex;
  }
  pvecFields->emplace_back(sKey + "_hex", JsonString(sHex));
}

void PrintJson(const std::string& sDocument) { OutputWritten(printf("%s\n", sDocument.c_str()) >= 0); }

}  // namespace zemtool
