// ShortString: a text of at most Cap characters; a longer value is cut to
// Cap when it is stored.
#pragma once

#include <string>
#include <string_view>

template <size_t Cap>
class ShortString {
 public:
  static constexpr size_t kCapacity = Cap;
  ShortString() = default;
  ShortString(std::string_view s) { assign(s); }  // NOLINT: stored like an assignment
  ShortString(const char* s) { assign(s); }       // NOLINT
  ShortString(const std::string& s) { assign(s); }  // NOLINT
  ShortString& operator=(std::string_view s) { assign(s); return *this; }
  ShortString& operator=(const char* s) { assign(s); return *this; }
  ShortString& operator=(const std::string& s) { assign(s); return *this; }

  const std::string& str() const { return text_; }
  operator const std::string&() const { return text_; }  // NOLINT
  operator std::string_view() const { return text_; }    // NOLINT
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  char operator[](size_t i) const { return text_[i]; }
  bool operator==(std::string_view other) const { return text_ == other; }
  void clear() { text_.clear(); }
  // Appends while room is left; further characters are dropped.
  void push_back(char c) {
    if (text_.size() < Cap) text_.push_back(c);
  }

 private:
  void assign(std::string_view s) { text_.assign(s.substr(0, Cap)); }
  std::string text_;
};

template <size_t Cap>
std::string operator+(const std::string& a, const ShortString<Cap>& b) { return a + b.str(); }
template <size_t Cap>
std::string operator+(const ShortString<Cap>& a, const std::string& b) { return a.str() + b; }
template <size_t Cap>
std::string operator+(const char* a, const ShortString<Cap>& b) { return a + b.str(); }
template <size_t Cap>
std::string operator+(const ShortString<Cap>& a, const char* b) { return a.str() + b; }

// Cuts a text to `cap` characters.
inline std::string Cut(std::string_view s, size_t cap) { return std::string(s.substr(0, cap)); }
