/*
 * Decodes a JSON request body as a stream of parse events and fills only the listed text fields,
 * without building a document. FieldCollector receives each event and tracks the nesting depth and
 * which listed key the current top-level value belongs to. It moves matching strings into their
 * targets. DecodeBody runs the parse and turns a stopped parse into a validation error that
 * carries the collector's message.
 */
#include "controller/body_decoder.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

#include "util/utf8.hpp"

namespace controller {
namespace {

using Json = nlohmann::json;

// The library's message without its "[json.exception...] " tag and without the
// echo of the offending input, which may be megabytes long.
std::string decoderMessage(std::string_view what) {
  // The tag is cut up to and including the first "] ", so "[json.exception.parse_error.101] parse
  // error ..." becomes "parse error ...".
  if (what.starts_with("[json.exception.")) {
    const std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  // Everything from "; last read:" onward is dropped, which keeps only the description.
  const std::size_t echo = what.find("; last read:");
  if (echo != std::string_view::npos) what = what.substr(0, echo);
  return std::string(what);
}

// Follows the parse as events; only values of the top-level object's listed keys
// are kept.
class FieldCollector {
 public:
  explicit FieldCollector(std::span<const BodyField> fields)
      : fields_(fields), rank_(fields.size(), 0) {}

  std::string error;

  bool null() { return scalar(nullptr, "null"); }
  bool boolean(bool) { return scalar(nullptr, "boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr, "number"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr, "number"); }
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return scalar(nullptr, "number");
  }
  bool string(Json::string_t& val) { return scalar(&val, "string"); }
  bool binary(Json::binary_t&) { return scalar(nullptr, "binary"); }

  bool start_object(std::size_t) { return open("object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("array"); }
  bool end_array() { return close(); }

  // Only keys directly inside the top-level object are matched. An exact match stops the scan at
  // rank 2. Otherwise the first case-folded match is kept at rank 1, and the scan goes on, so an
  // exact match listed later still replaces it.
  bool key(Json::string_t& k) {
    if (depth_ != 1) return true;
    current_ = -1;
    currentRank_ = 0;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (k == fields_[i].key) {
        current_ = static_cast<int>(i);
        currentRank_ = 2;
        break;
      }
      if (current_ < 0 && util::EqualFoldASCII(k, fields_[i].key)) {
        current_ = static_cast<int>(i);
        currentRank_ = 1;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error = decoderMessage(ex.what());
    return false;
  }

 private:
  bool open(std::string_view kind) {
    // A body whose first value is an array is refused. A listed key whose value is an object or an
    // array is a type error.
    if (depth_ == 0 && kind != "object") return notAnObject();
    if (depth_ == 1 && current_ >= 0) return wrongType(kind);
    ++depth_;
    current_ = -1;
    return true;
  }
  bool close() {
    // Clearing the selection on close means no key stays selected once a nested value has ended.
    --depth_;
    current_ = -1;
    return true;
  }
  bool scalar(Json::string_t* text, std::string_view kind) {
    if (depth_ == 0) return notAnObject();
    // Nested values and values of unlisted keys pass without any check, whatever their type.
    if (depth_ != 1 || current_ < 0) return true;
    const auto i = static_cast<std::size_t>(current_);
    // Null is the only non-text value a listed key accepts.
    if (text == nullptr && kind != "null") return wrongType(kind);
    current_ = -1;
    // A lower rank never overwrites a higher one, and an equal rank does. With "name" listed,
    // {"name":"a","NAME":"b"} keeps "a". A null still claims its rank without writing, so a later
    // case-folded value cannot replace it.
    if (currentRank_ < rank_[i]) return true;
    rank_[i] = currentRank_;
    if (text != nullptr) *fields_[i].target = std::move(*text);
    return true;
  }
  bool notAnObject() {
    error = "request body must be a JSON object";
    return false;
  }
  bool wrongType(std::string_view kind) {
    error = "cannot decode field \"";
    error += fields_[static_cast<std::size_t>(current_)].key;
    error += "\": expected a string, got ";
    error += kind;
    return false;
  }

  std::span<const BodyField> fields_;
  std::vector<int> rank_;  // 0 nothing seen, 1 case-folded key, 2 exact key
  std::size_t depth_ = 0;
  int current_ = -1;
  int currentRank_ = 0;
};

}  // namespace

util::Status DecodeBody(std::string_view body, std::span<const BodyField> fields) {
  FieldCollector collector(fields);
  if (Json::sax_parse(body.begin(), body.end(), &collector)) return util::Ok();
  // A parse that stops with no recorded message falls back to a generic text.
  if (collector.error.empty()) collector.error = "invalid JSON body";
  return util::Fail(std::move(collector.error), util::ErrorKind::kValidation);
}

}  // namespace controller
