/*
 * Appends JSON text to one string, call by call. Each value passes through Value() first, which
 * settles the comma from first_, a stack with one flag per open container, and from after_key_,
 * which Key() sets. The caller must pair each Begin with its End and give exactly one value after
 * each Key.
 */
#include "status/json.h"

#include <cstdio>

namespace status {

namespace {

constexpr char kReplacement[] = "\\ufffd";

// The length of the UTF-8 sequence at `s[i]`, 0 when it is not a whole one.
size_t Utf8Length(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

// Writing member a, its value 1, then member b: a clears the object's flag without a comma, 1 uses
// up after_key_, and b finds the flag false and puts a comma first.
void JsonWriter::Value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Runs before the push, so that the comma goes by the enclosing container's flag.
  Value();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Value();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  String(name);
  out_ += ':';
  // Set after String(), whose own Value() call would use it up.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
  Value();
  out_ += '"';
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out_ += buf;
    } else if (c < 0x80) {
      out_ += static_cast<char>(c);
    } else if (size_t n = Utf8Length(text, i); n > 0) {
      out_.append(text.substr(i, n));
      // The loop's ++i steps over the last byte of the sequence.
      i += n - 1;
    } else {
      // One replacement for each bad byte; reading resumes at the byte after it.
      out_ += kReplacement;
    }
  }
  out_ += '"';
  return *this;
}

JsonWriter& JsonWriter::Number(int64_t value) {
  Value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Unsigned(uint64_t value) {
  Value();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Time(int64_t when) { return when == 0 ? Null() : Number(when); }

}  // namespace status
