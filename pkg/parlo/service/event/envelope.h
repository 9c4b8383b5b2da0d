#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace google::protobuf {
class Message;
}

namespace meridian::parlo_service {

// The JSON text of a value. Objects keep their member order unless `sorted`, which writes
// the members of every object in ascending byte order of their names. Integers are written
// exactly as stored, whatever their size; a NaN or infinite number becomes null.
void appendJson(std::string& out, const boost::json::value& v, bool sorted);
std::string encodeJson(const boost::json::value& v, bool sorted);

// A member of "data" written straight from a protobuf record into the envelope's text, its
// members sorted as the rest of the re-encoded data: a large record then never becomes a
// generic value, and a medium's bytes go into the text as Base64 without a copy between.
struct DataRecord {
  std::shared_ptr<const google::protobuf::Message> record;
  // Members beside the record's own; a key here takes the place of the record's.
  boost::json::object added{};
  // Members written from records of their own.
  std::vector<std::pair<std::string, DataRecord>> records{};
  // When set, the member "base64": these bytes in standard Base64.
  std::shared_ptr<const std::vector<std::uint8_t>> base64{};
  // Members left out of the records the object holds: {key in the object, key inside}.
  std::vector<std::pair<std::string, std::string>> omitted{};
};

// One outgoing event: "event", "data", "instanceToken", "instanceId", "instanceName" and,
// for a few events, "state". Written as one object with its members in name order. "data"
// keeps the member order of the record it came from until it is re-encoded.
class Envelope {
 public:
  explicit Envelope(boost::json::value data = boost::json::object()) { set("data", std::move(data)); }

  void set(const std::string& name, boost::json::value v) { members_[name] = std::move(v); }
  const boost::json::value* get(const std::string& name) const;
  std::string eventName() const;

  // Turns "data" into a generic object whose members are written sorted (an absent or
  // non-object "data" gives an empty object), ready for members to be added.
  boost::json::object& reencodeData();
  boost::json::object& data();

  // Writes the member `name` of "data" from the record from now on, in the place of any value
  // "data" holds under that name; "data" is written sorted (as after reencodeData).
  DataRecord& setDataRecord(const std::string& name, std::shared_ptr<const google::protobuf::Message> record);
  // The record member of "data" of that name, or null when "data" has none.
  DataRecord* dataRecord(const std::string& name);

  // The text, sized once for a medium's Base64 so it is never copied while it grows.
  std::string encode() const;

 private:
  // Where the text leaves out Base64 of bytes, to write it once the rest's size is known.
  using Holes = std::vector<std::pair<size_t, const std::vector<std::uint8_t>*>>;
  void appendData(std::string& out, const boost::json::value& data, Holes& holes) const;

  std::map<std::string, boost::json::value> members_;
  bool dataSorted_ = false;
  std::vector<std::pair<std::string, DataRecord>> records_;
};

}  // namespace meridian::parlo_service
