#pragma once

// Answers of the service's GraphQL-style queries.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "parlo/types/json_keys.h"
#include "parlo/util/error.h"

namespace parlo::types {

struct GraphQLErrorExtensions {
  std::int64_t ErrorCode = 0;
  bool IsRetryable = false;
  std::string Severity;
  bool operator==(const GraphQLErrorExtensions&) const = default;
  static constexpr JSONField kJSONFields[] = {
      {"ErrorCode", "error_code"}, {"IsRetryable", "is_retryable"}, {"Severity", "severity"}};
};
BOOST_DESCRIBE_STRUCT(GraphQLErrorExtensions, (), (ErrorCode, IsRetryable, Severity))

// One error of an answer; an error value of its own through AsError.
struct GraphQLError {
  GraphQLErrorExtensions Extensions;
  std::string Message;
  std::vector<std::string> Path;
  bool operator==(const GraphQLError&) const = default;
  static constexpr JSONField kJSONFields[] = {{"Extensions", "extensions"}, {"Message", "message"}, {"Path", "path"}};

  // "<code> <message> (<severity>)".
  std::string Error() const;
  // The error value, whose as<GraphQLErrorDetail>() gives this record back.
  util::Error AsError() const;
};
BOOST_DESCRIBE_STRUCT(GraphQLError, (), (Extensions, Message, Path))

struct GraphQLErrorDetail : util::ErrorDetail {
  explicit GraphQLErrorDetail(GraphQLError e) : error(std::move(e)) {}
  GraphQLError error;
};

// The errors of one answer, itself an error value.
struct GraphQLErrors : std::vector<GraphQLError> {
  using std::vector<GraphQLError>::vector;
  // Empty for no errors, the first error's text for one, and the first error's text with
  // the count of the others for more.
  std::string Error() const;
  // Each error as an error value of its own, in order.
  std::vector<util::Error> Unwrap() const;
  // One error value with the text of Error(); as<GraphQLErrorsDetail>() gives the list back.
  util::Error AsError() const;
};

struct GraphQLErrorsDetail : util::ErrorDetail {
  explicit GraphQLErrorsDetail(GraphQLErrors e) : errors(std::move(e)) {}
  GraphQLErrors errors;
};

struct GraphQLResponse {
  // Kept undecoded for the caller: the answer's "data" as a JSON value.
  boost::json::value Data;
  GraphQLErrors Errors;
  static constexpr JSONField kJSONFields[] = {{"Data", "data"}, {"Errors", "errors"}};
};
BOOST_DESCRIBE_STRUCT(GraphQLResponse, (), (Data, Errors))

}  // namespace parlo::types
