// A small writer of JSON text: objects, arrays, strings, numbers, booleans
// and null, with commas put where they belong. Strings are bytes as the
// files hold them: control characters, quotes and backslashes are escaped,
// bytes of 128 and above that are not UTF-8 become U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace status {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The name of the next member of an object.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view text);
  JsonWriter& Number(int64_t value);
  JsonWriter& Unsigned(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A time: seconds since 1970, or null for 0 (none).
  JsonWriter& Time(int64_t when);
  const std::string& text() const { return out_; }

 private:
  void Value();
  std::string out_;
  std::vector<bool> first_;  // per open object or array: nothing written in it yet
  bool after_key_ = false;
};

}  // namespace status
