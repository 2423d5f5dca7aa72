#pragma once
// An ordered document tree for the machine-readable reports, and the JSON and
// YAML emitters that write it the way Go's encoding/json (two-blank indent,
// HTML-safe escapes) and yaml.v3 (block style, indent 2) do, so reports keep
// their established byte form. Used by the reports, `version -o json` and
// the inventory file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/writer.h"

namespace tessary::doc {

class Value {
public:
  enum class Kind { Bool, Int, Double, String, Array, Object };

  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Number(double d);
  static Value String(std::string s);
  static Value Array();
  static Value Object();
  // An array of `count` elements made one at a time while the document is
  // written, each dropped once written: the document of a very large tree
  // never exists whole in memory. `make` is called once per element, in order.
  static Value Generated(size_t count, std::function<Value(size_t)> make);

  // Appends a member (objects keep insertion order); returns *this.
  Value& add(std::string key, Value v);
  // Appends an element to an array; returns *this.
  Value& push(Value v);

  Kind kind() const { return kind_; }
  bool boolean() const { return bool_; }
  int64_t integer() const { return int_; }
  double number() const { return double_; }
  const std::string& text() const { return text_; }
  const std::vector<std::string>& keys() const { return keys_; }
  // Array elements, or object member values (parallel to keys()); empty for
  // a generated array, whose elements only exist while forEach runs.
  const std::vector<Value>& items() const { return items_; }
  // Number of elements or members, generated ones included.
  size_t size() const { return make_ ? count_ : items_.size(); }
  // Calls `f(index, element)` for every element or member value in order,
  // making generated elements as it goes; stops early when `f` returns false.
  template <class F>
  void forEach(F&& f) const {
    if (make_) {
      for (size_t i = 0; i < count_; ++i) {
        Value item = (*make_)(i);
        if (!f(i, item)) return;
      }
      return;
    }
    for (size_t i = 0; i < items_.size(); ++i)
      if (!f(i, items_[i])) return;
  }

private:
  explicit Value(Kind k) : kind_(k) {}
  Kind kind_;
  bool bool_ = false;
  int64_t int_ = 0;
  double double_ = 0;
  std::string text_;
  std::vector<std::string> keys_;
  std::vector<Value> items_;
  size_t count_ = 0;
  std::shared_ptr<const std::function<Value(size_t)>> make_;
};

// `s` as a quoted JSON string the way ToJSON writes it (<, > and & as
// \u003c..., invalid UTF-8 as \ufffd), appended to `out`: for writers that
// stream a large document instead of building its tree.
void AppendJSONString(std::string& out, std::string_view s);
// The same without the quotes, for a string put together from pieces.
void AppendJSONStringContents(std::string& out, std::string_view s);

// The document as indented JSON followed by a line feed.
std::string ToJSON(const Value& v);

// The document as one block-style YAML document.
std::string ToYAML(const Value& v);

// ToJSON and ToYAML handed to `w` in pieces of about 64 KiB as they are made,
// so that neither the document nor its text is held whole; the first failure
// of `w` ends the writing and is returned.
Status WriteJSON(Writer& w, const Value& v);
Status WriteYAML(Writer& w, const Value& v);

// A double as encoding/json writes it: shortest round-trip digits, exponent
// only below 1e-6 or from 1e21 on; NaN and infinities (unrepresentable) as 0.
std::string JSONNumber(double d);

// A double as yaml.v3 writes it (strconv 'g', shortest): exponent below 1e-4
// or from 1e6 on; .nan, .inf, -.inf.
std::string YAMLNumber(double d);

}  // namespace tessary::doc
