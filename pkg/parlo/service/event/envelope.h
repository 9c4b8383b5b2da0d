#pragma once

#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace meridian::parlo_service {

// The JSON text of a value. Objects keep their member order unless `sorted`, which writes
// the members of every object in ascending byte order of their names. Integers are written
// exactly as stored, whatever their size; a NaN or infinite number becomes null.
void appendJson(std::string& out, const boost::json::value& v, bool sorted);
std::string encodeJson(const boost::json::value& v, bool sorted);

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

  std::string encode() const;

 private:
  std::map<std::string, boost::json::value> members_;
  bool dataSorted_ = false;
};

}  // namespace meridian::parlo_service
